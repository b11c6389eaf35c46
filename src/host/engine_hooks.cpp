// What the engine and the entries ask of R and of the machine: the interrupt
// check the engine calls, the physical and free memory, the buffer check,
// and the memory of builds: their least estimate and their failure.

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <typeinfo>

#include <unistd.h>

#include "engine_hooks.h"
#include "progress_bar.h"

namespace kelvor {

namespace {

double ask_physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

// The memory the system could give now without swapping, as Linux tells
// it; elsewhere, the physical memory.
double ask_available_memory()
{
    std::FILE* info = std::fopen("/proc/meminfo", "r");
    if (info == nullptr) return physical_memory_bytes();
    char line[256];
    double kb = -1;
    while (std::fgets(line, sizeof(line), info) != nullptr) {
        if (std::sscanf(line, "MemAvailable: %lf kB", &kb) == 1) break;
    }
    std::fclose(info);
    return kb >= 0 ? kb * 1024 : physical_memory_bytes();
}

}  // namespace

// Asked of the system once per session: the question is a system call,
// which costs more than a small search.
double physical_memory_bytes()
{
    static const double bytes = ask_physical_memory();
    return bytes;
}

void check_buffer_memory(double slots, double bytes_per_slot)
{
    if (slots * bytes_per_slot > physical_memory_bytes()) throw std::bad_alloc();
}

namespace {

typedef nuvik::KDTreeIndex<nuvik::L2<double> > Forest;

// As R's format_bytes() shows sizes.
std::string format_bytes(double bytes)
{
    static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    int i = 0;
    while (i < 5 && bytes >= 1024) {
        bytes /= 1024;
        ++i;
    }
    return tfm::format("%.3g %s", bytes, units[i]);
}

// The size parameters of a map, as "trees = 4, branching = 32".
std::string size_parameters(const nuvik::IndexParams& params)
{
    static const char* const keys[] = {"trees", "branching", "leaf_max_size", "table_number",
                                       "key_size", "multi_probe_level"};
    std::string shown;
    for (const char* key : keys) {
        nuvik::IndexParams::const_iterator it = params.find(key);
        if (it == params.end()) continue;
        const std::type_info& type = it->second.type();
        if (type != typeid(int) && type != typeid(unsigned int)) continue;
        const double value = type == typeid(int) ? it->second.value_as<int>()
                                                 : it->second.value_as<unsigned int>();
        shown += (shown.empty() ? "" : ", ") + tfm::format("%s = %.0f", key, value);
    }
    return shown.empty() ? "its default parameters" : shown;
}

}  // namespace

// Lower bounds, from what the kinds allocate whatever the points: a forest
// has 2n - 1 nodes a tree; a hierarchical tree keeps each point once in a
// leaf (16 bytes); the splits of a k-means tree keep `branching` centres and
// each thread's sums and distances for them, for the whole build.
double least_build_memory(const BuildRequest& r, const char** key)
{
    const nuvik::nuvik_algorithm_t kind =
        nuvik::get_param(r.params, "algorithm", nuvik::INDEX_LINEAR);
    const double n = static_cast<double>(r.points), d = static_cast<double>(r.dims);
    const double threads = r.threads > 1 ? r.threads : 1;
    double trees = 0, branching = 0;
    if (kind == nuvik::INDEX_KDTREE || kind == nuvik::INDEX_COMPOSITE) {
        const double t = std::max(0, nuvik::get_param(r.params, "trees", 4));
        trees = t * ((n > 0 ? 2 * n - 1 : 0) * sizeof(Forest::Node) + sizeof(void*));
    }
    if (kind == nuvik::INDEX_KMEANS || kind == nuvik::INDEX_COMPOSITE) {
        const double b = nuvik::get_param(r.params, "branching", 32);
        branching = 8 * b * (d * (1 + threads) + threads + 3);
    }
    if (kind == nuvik::INDEX_HIERARCHICAL) {
        const double t = std::max(0, nuvik::get_param(r.params, "trees", 4));
        const double b = nuvik::get_param(r.params, "branching", 32);
        trees = t * (16 * n + sizeof(void*));
        branching = 8 * b * (threads + 2);
    }
    if (key != nullptr) *key = trees == 0 && branching == 0 ? "" : trees >= branching ? "trees" : "branching";
    return trees + branching;
}

void check_build_memory(const BuildRequest& r)
{
    const char* key = "";
    const double need = least_build_memory(r, &key);
    // What is free changes from one build to the next, so it is asked
    // every time; a build that small never needs the question.
    if (need < 67108864) return;
    const double have = ask_available_memory();
    if (need <= have) return;
    const double value = nuvik::get_param(r.params, key, std::string(key) == "trees" ? 4 : 32);
    const std::string where = std::string(key) == "trees"
        ? tfm::format("over %.0f points", static_cast<double>(r.points))
        : tfm::format("in %.0f dimensions on %d thread%s", static_cast<double>(r.dims), r.threads,
                      r.threads == 1 ? "" : "s");
    throw Rcpp::exception(tfm::format("%s: `%s` = %.0f needs at least %s of memory %s, more "
                                      "than the %s free on this machine (of %s)", r.call, key,
                                      value, format_bytes(need), where, format_bytes(have),
                                      format_bytes(physical_memory_bytes())).c_str(),
                          false);
}

void throw_build_out_of_memory(const BuildRequest& r)
{
    throw Rcpp::exception(
        tfm::format("%s: not enough memory to build the index over %.0f points of %.0f "
                    "dimensions with %s on %d thread%s (at least %s beside the points, by "
                    "estimate; this machine has %s)", r.call, static_cast<double>(r.points),
                    static_cast<double>(r.dims), size_parameters(r.params), r.threads,
                    r.threads == 1 ? "" : "s", format_bytes(least_build_memory(r)),
                    format_bytes(physical_memory_bytes())).c_str(),
        false);
}

namespace {

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt jumps when an interrupt is pending; run inside
// R_ToplevelExec, the jump ends there and is reported as FALSE. The
// progress bar of the call, if any, is drawn here too: this is R's thread,
// at the engine's points between units of work.
bool user_interrupt_pending()
{
    if (!show_progress()) return true;
    return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE;
}

}  // namespace

void install_engine_hooks() { nuvik::set_interrupt_check(user_interrupt_pending); }

}  // namespace kelvor
