// SPDX-License-Identifier: Apache-2.0
// A Windows host for korvaLX.dll: it defines and exports the renderer's
// functions itself, loads the DLL, hands it this executable's module handle
// and checks what the shader does through the link layer.
//
//   win_host_test DLL FIXTURE      directions against the Linux build, outside
//                                  samples, connected parameters, version
//   win_host_test DLL --threads=FIXTURE  sixteen threads making their first calls at once
//   win_host_test DLL --no-handle  never hands over a module handle
//   win_host_test DLL --handover=SECOND_DLL  hands over a second module, also
//                                  while other threads are calling the shader
//
// Exits non-zero when a check fails; the last line counts the checks.
#include "bit_patterns.h"
#include "fake_renderer.h"
#include "korvaLX_FOV_params.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ShaderFn = Flag (*)(ColorRgba*, RenderState*, korvaLX_FOV_params*);
using VersionFn = int32_t (*)();
using SetModuleHandleFn = void (*)(HMODULE);

int g_passed = 0, g_failed = 0;

void check(bool ok, const std::string& what) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL %s\n", what.c_str());
    }
}

using korvalx::test::bits;
using korvalx::test::from_bits;
using korvalx::test::ulps;

// What the renderer's functions saw during one shader call; the render
// state's host_data points here.
struct CallRecord {
    korvaLX_FOV_params* block = nullptr;
    korvaLX_FOV_params connected{};
    int phen_evals = 0, conversions = 0, traces = 0;
    Vector3f converted{};
};

// The parameter block with the renderer's connection tags behind it.
struct ParameterStorage {
    korvaLX_FOV_params block{};
    ConnectionTag tags[6]{};
};

} // namespace

// What the renderer's functions saw, recorded in the call's record.
class HostRenderer final : public korvalx::test::FakeRenderer {
  public:
    void* phen_eval(RenderState* state, void* param) override {
        CallRecord& r = *static_cast<CallRecord*>(state->host_data);
        ++r.phen_evals;
        return reinterpret_cast<char*>(&r.connected) + (static_cast<char*>(param) - reinterpret_cast<char*>(r.block));
    }
    Flag vector_from_camera(RenderState* state, Vector3f* result, const Vector3f* input) override {
        CallRecord& r = *static_cast<CallRecord*>(state->host_data);
        ++r.conversions;
        r.converted = *input;
        *result = *input;
        return 1;
    }
    Flag trace_eye(ColorRgba* result, RenderState* state, const Vector3f*, const Vector3f*) override {
        CallRecord& r = *static_cast<CallRecord*>(state->host_data);
        ++r.traces;
        *result = ColorRgba{0.25f, 0.5f, 0.75f, 1.0f};
        return 1;
    }
};
HostRenderer g_renderer;

namespace {

struct Library {
    HMODULE module = nullptr;
    ShaderFn shader = nullptr;
    VersionFn version = nullptr;
    SetModuleHandleFn set_module_handle = nullptr;
};

Library load(std::string path) {
    // A Unix path is on Wine's Z: drive.
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    Library lib;
    lib.module = LoadLibraryA(path.c_str());
    if (lib.module == nullptr) {
        std::printf("FAIL cannot load %s (error %lu)\n", path.c_str(), GetLastError());
        std::exit(1);
    }
    lib.shader = reinterpret_cast<ShaderFn>(reinterpret_cast<void*>(GetProcAddress(lib.module, "korvaLX_FOV")));
    lib.version = reinterpret_cast<VersionFn>(reinterpret_cast<void*>(GetProcAddress(lib.module, "korvaLX_FOV_version")));
    lib.set_module_handle =
        reinterpret_cast<SetModuleHandleFn>(reinterpret_cast<void*>(GetProcAddress(lib.module, "miSetModuleHandle")));
    if (!lib.shader || !lib.version || !lib.set_module_handle) {
        std::printf("FAIL %s lacks korvaLX_FOV, korvaLX_FOV_version or miSetModuleHandle\n", path.c_str());
        std::exit(1);
    }
    return lib;
}

struct Sample {
    float raster_x, raster_y;
    int resolution_x, resolution_y;
    korvaLX_FOV_params params;
    bool inside;
    Vector3f direction;
};

std::vector<Sample> read_fixture(std::string path) {
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    std::vector<Sample> samples;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        std::printf("FAIL cannot read %s\n", path.c_str());
        std::exit(1);
    }
    unsigned rx, ry, fov, ox, oy, oz, dx, dy, dz;
    int w, h, fx, fy, inside;
    while (std::fscanf(f, "%x %x %d %d %x %x %x %x %d %d %d %x %x %x", &rx, &ry, &w, &h, &fov, &ox, &oy, &oz, &fx, &fy,
                       &inside, &dx, &dy, &dz) == 14) {
        samples.push_back({from_bits(rx), from_bits(ry), w, h,
                           {from_bits(fov), {from_bits(ox), from_bits(oy), from_bits(oz)}, fx, fy}, inside != 0,
                           {from_bits(dx), from_bits(dy), from_bits(dz)}});
    }
    std::fclose(f);
    return samples;
}

// One shader call with a fresh record; `storage` may carry connection tags.
Flag call(const Library& lib, ParameterStorage& storage, std::int32_t connection_offset, const Sample& s,
          CallRecord& record, ColorRgba& result) {
    const ShaderRecord shader{connection_offset};
    const CameraRecord camera{s.resolution_x, s.resolution_y};
    record.block = &storage.block;
    RenderState state{&shader, &camera, s.raster_x, s.raster_y, {0, 0, 0}, &record};
    result = ColorRgba{-1, -1, -1, -1};
    return lib.shader(&result, &state, &storage.block);
}

// Compares with the Linux bits: exact where the C runtime's sine, cosine
// and arcsine round as glibc's do, else within one float ulp. Components
// that are rounding noise next to the others (cos(pi/2) sin(theta), about
// 4e-17 beside 0.7) differ in relative terms with any C runtime whose cosine
// is not correctly rounded there; they must be within one ulp of the
// direction's largest component instead, and are counted apart.
struct Agreement {
    int exact = 0, one_ulp = 0, at_scale = 0, worse = 0;
};

float ulp_of(float f) {
    const float a = std::fabs(f);
    return std::nextafter(a, INFINITY) - a;
}

void compare_direction(const Sample& s, const Vector3f& got, Agreement& agreement, std::size_t index) {
    const std::int64_t d = std::max({ulps(got.x, s.direction.x), ulps(got.y, s.direction.y), ulps(got.z, s.direction.z)});
    const float scale = ulp_of(std::max({std::fabs(s.direction.x), std::fabs(s.direction.y), std::fabs(s.direction.z)}));
    const bool within_scale = std::fabs(got.x - s.direction.x) <= scale && std::fabs(got.y - s.direction.y) <= scale &&
                              std::fabs(got.z - s.direction.z) <= scale;
    if (d == 0) {
        ++agreement.exact;
    } else if (d == 1) {
        ++agreement.one_ulp;
    } else if (within_scale) {
        ++agreement.at_scale;
        if (agreement.at_scale <= 3) {
            std::printf("note sample %u: got (%.9g %.9g %.9g), Linux (%.9g %.9g %.9g): within one ulp of the direction's scale\n",
                        static_cast<unsigned>(index), got.x, got.y, got.z, s.direction.x, s.direction.y, s.direction.z);
        }
    } else {
        ++agreement.worse;
        if (agreement.worse <= 5) {
            std::printf("FAIL sample %u: got (%.9g %.9g %.9g), Linux (%.9g %.9g %.9g)\n", static_cast<unsigned>(index),
                        got.x, got.y, got.z, s.direction.x, s.direction.y, s.direction.z);
        }
    }
}

void run_fixture_checks(const Library& lib, const std::vector<Sample>& samples) {
    check(lib.version() == 1, "version before the module handle");
    lib.set_module_handle(GetModuleHandleA(nullptr));
    check(lib.version() == 1, "version after the module handle");

    Agreement agreement;
    int inside = 0, outside = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        ParameterStorage storage;
        storage.block = s.params;
        CallRecord record;
        ColorRgba result;
        const Flag flag = call(lib, storage, 0, s, record, result);
        const std::string where = "sample " + std::to_string(i);
        check(record.phen_evals == 0, where + ": nothing connected, yet mi_phen_eval was called");
        if (s.inside) {
            ++inside;
            check(flag == 1 && record.conversions == 1 && record.traces == 1, where + ": inside, traced once");
            check(result.r == 0.25f && result.a == 1.0f, where + ": the result is what the trace wrote");
            compare_direction(s, record.converted, agreement, i);
        } else {
            ++outside;
            check(flag == 0 && record.conversions == 0 && record.traces == 0, where + ": outside, nothing traced");
            check(bits(result.r) == 0 && bits(result.g) == 0 && bits(result.b) == 0 && bits(result.a) == 0,
                  where + ": outside is transparent black");
        }
    }
    check(agreement.worse == 0, "directions within one float ulp of the Linux build");
    std::printf("directions: %d inside, %d outside; %d exactly the Linux bits, %d within one ulp, "
                "%d with a rounding-noise component within one ulp of the direction's scale, %d further\n",
                inside, outside, agreement.exact, agreement.one_ulp, agreement.at_scale, agreement.worse);
    std::printf("%s\n", agreement.exact == inside
                            ? "this C runtime's sine, cosine and arcsine round as glibc's do here: bit-identical"
                            : "this C runtime's sine, cosine or arcsine round differently from glibc's for some "
                              "samples: those are compared to one ulp");

    // Connected parameters come through the host's mi_phen_eval, each once,
    // and give exactly what setting them in the block gives.
    const Sample probe{60.5f, 40.5f, 100, 100, {180.0f, {0, 0, 0}, 0, 0}, true, {}};
    ParameterStorage connected_storage;
    connected_storage.block = probe.params;
    for (ConnectionTag& tag : connected_storage.tags) tag = 1;
    CallRecord connected;
    connected.connected = {90.0f, {0.25f, 0.5f, 0.125f}, 1, 1};
    ColorRgba result;
    call(lib, connected_storage, offsetof(ParameterStorage, tags), probe, connected, result);
    ParameterStorage set_storage;
    set_storage.block = connected.connected;
    CallRecord set;
    call(lib, set_storage, 0, probe, set, result);
    check(connected.phen_evals == 4, "four connected parameters, four mi_phen_eval calls");
    check(bits(connected.converted.x) == bits(set.converted.x) && bits(connected.converted.y) == bits(set.converted.y) &&
              bits(connected.converted.z) == bits(set.converted.z),
          "connected values give the direction of the same values set in place");
}

struct ThreadJob {
    const Library* lib;
    const std::vector<Sample>* samples;
    HANDLE start;
    std::vector<Vector3f> directions;
    std::vector<Flag> flags;
};

DWORD WINAPI render_thread(void* arg) {
    ThreadJob& job = *static_cast<ThreadJob*>(arg);
    WaitForSingleObject(job.start, INFINITE);
    for (const Sample& s : *job.samples) {
        ParameterStorage storage;
        storage.block = s.params;
        CallRecord record;
        ColorRgba result;
        job.flags.push_back(call(*job.lib, storage, 0, s, record, result));
        job.directions.push_back(record.converted);
    }
    return 0;
}

void run_thread_checks(const Library& lib, const std::vector<Sample>& samples) {
    lib.set_module_handle(GetModuleHandleA(nullptr));
    constexpr int kThreads = 16;
    // All threads wait on one event, so their first calls through the link
    // layer's stubs (the name lookups) happen at the same moment.
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<ThreadJob> jobs(kThreads, ThreadJob{&lib, &samples, start, {}, {}});
    std::vector<HANDLE> threads;
    for (ThreadJob& job : jobs) threads.push_back(CreateThread(nullptr, 0, render_thread, &job, 0, nullptr));
    Sleep(50);
    SetEvent(start);
    WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(start);
    Agreement agreement;
    for (int t = 0; t < kThreads; ++t) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            check(jobs[t].flags[i] == (samples[i].inside ? 1 : 0), "thread " + std::to_string(t) + " sample " + std::to_string(i));
            if (samples[i].inside) compare_direction(samples[i], jobs[t].directions[i], agreement, i);
            check(bits(jobs[t].directions[i].x) == bits(jobs[0].directions[i].x), "threads agree bit for bit");
        }
    }
    check(agreement.worse == 0, "every thread's directions within one ulp of the Linux build");
    std::printf("%d threads released together, %d samples each\n", kThreads, static_cast<int>(samples.size()));
}

void run_no_handle_checks(const Library& lib) {
    // No miSetModuleHandle: the stubs have no renderer to call.
    check(lib.version() == 1, "version without a module handle");
    ParameterStorage storage;
    storage.block = {180.0f, {0, 0, 0}, 0, 0};
    for (ConnectionTag& tag : storage.tags) tag = 1;
    const Sample inside{60.5f, 40.5f, 100, 100, storage.block, true, {}};
    CallRecord record;
    ColorRgba result;
    const Flag flag = call(lib, storage, offsetof(ParameterStorage, tags), inside, record, result);
    check(flag == 0, "inside sample without a renderer returns false");
    check(bits(result.r) == 0 && bits(result.g) == 0 && bits(result.b) == 0 && bits(result.a) == 0,
          "inside sample without a renderer is transparent black");
    check(record.phen_evals == 0 && record.conversions == 0 && record.traces == 0,
          "no host function reached without a handle");
    const Sample outside{0.0f, 0.0f, 100, 100, storage.block, false, {}};
    check(call(lib, storage, 0, outside, record, result) == 0 && bits(result.a) == 0, "outside sample without a renderer");
}

// The trace of a shader call inside the disc: 1 from this host, 7 from the
// second module, 0 from none.
Flag traced_by(const Library& lib) {
    ParameterStorage storage;
    storage.block = {180.0f, {0, 0, 0}, 0, 0};
    const Sample s{50.5f, 50.5f, 100, 100, storage.block, true, {}};
    CallRecord record;
    ColorRgba result;
    return call(lib, storage, 0, s, record, result);
}

struct Caller {
    const Library* lib;
    volatile LONG* stop;
};

DWORD WINAPI keep_calling(void* arg) {
    const Caller& c = *static_cast<Caller*>(arg);
    while (InterlockedCompareExchange(c.stop, 0, 0) == 0) (void)traced_by(*c.lib);
    return 0;
}

void run_handover_checks(const Library& lib, const std::string& second_path) {
    std::string path = second_path;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    const HMODULE second = LoadLibraryA(path.c_str());
    if (second == nullptr) {
        std::printf("FAIL cannot load %s (error %lu)\n", path.c_str(), GetLastError());
        std::exit(1);
    }
    const HMODULE host = GetModuleHandleA(nullptr);
    lib.set_module_handle(host);
    check(traced_by(lib) == 1, "the host's own functions after its handle");
    lib.set_module_handle(second);
    check(traced_by(lib) == 7, "the second module's functions after its handle");
    lib.set_module_handle(host);
    check(traced_by(lib) == 1, "the host's functions again after handing it back");

    // Handovers while eight threads keep calling, so that lookups race them;
    // after the last one every call must reach the module handed over last.
    int stale = 0;
    for (int round = 0; round < 40; ++round) {
        volatile LONG stop = 0;
        Caller caller{&lib, &stop};
        HANDLE threads[8];
        for (HANDLE& t : threads) t = CreateThread(nullptr, 0, keep_calling, &caller, 0, nullptr);
        for (int i = 0; i < 500; ++i) lib.set_module_handle(i % 2 ? host : second);
        const HMODULE last = round % 2 ? host : second;
        lib.set_module_handle(last);
        InterlockedExchange(&stop, 1);
        WaitForMultipleObjects(8, threads, TRUE, INFINITE);
        for (HANDLE t : threads) CloseHandle(t);
        if (traced_by(lib) != (last == host ? 1 : 7)) ++stale;
    }
    check(stale == 0, "no call reached an old module after a handover raced with lookups (" +
                          std::to_string(stale) + " of 40 rounds did)");
    lib.set_module_handle(host);
    FreeLibrary(second);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("usage: %s DLL FIXTURE|--threads=FIXTURE|--no-handle|--handover=SECOND_DLL\n", argv[0]);
        return 2;
    }
    korvalx::test::install_for_process(&g_renderer);
    const Library lib = load(argv[1]);
    const std::string mode = argv[2];
    if (mode == "--no-handle") {
        run_no_handle_checks(lib);
    } else if (mode.rfind("--handover=", 0) == 0) {
        run_handover_checks(lib, mode.substr(11));
    } else if (mode.rfind("--threads=", 0) == 0) {
        std::vector<Sample> samples = read_fixture(mode.substr(10));
        samples.resize(32 * 24); // the first image
        run_thread_checks(lib, samples);
    } else {
        run_fixture_checks(lib, read_fixture(mode));
    }
    FreeLibrary(lib.module);
    std::printf("win_host: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
