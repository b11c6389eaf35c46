#ifndef NUVIK_COLLECTOR_DISPATCH_H
#define NUVIK_COLLECTOR_DISPATCH_H

// The one dispatch from a collector to its concrete type, for every kind's
// search. Core vocabulary: includes only result_set.h.

#include <cstddef>
#include <type_traits>
#include <typeinfo>

#include "result_set.h"

namespace nuvik {

// A search written once over a collector type calls the drivers' collectors
// directly (their calls inline) and any other collector through its virtual
// interface: with_collector hands `search` the collector behind one of
// these adapters, chosen by the collector's exact type.
template <typename C, typename DistanceType>
struct DirectCollector {
    static const bool direct = true;
    // What this collector holds is the first k of all its offers sorted by
    // distance, ties in the order offered.
    static const bool sorted_by_arrival = std::is_same<C, KNNSimpleResultSet<DistanceType> >::value;
    C& r;
    bool full() const { return r.C::full(); }
    DistanceType worstDist() const { return r.C::worstDist(); }
    void addPoint(DistanceType dist, std::size_t index) { r.C::addPoint(dist, index); }
    // Of n offers made nearest first, those that can stay: the first k for a
    // collector sorted by arrival (any later one has k ahead of it), all for
    // any other.
    int keeps(int n) const { return keepsOf(r, n); }
    static int keepsOf(const KNNSimpleResultSet<DistanceType>& c, int n)
    {
        return c.capacity() < static_cast<std::size_t>(n) ? static_cast<int>(c.capacity()) : n;
    }
    template <typename X>
    static int keepsOf(const X&, int n) { return n; }
};

template <typename DistanceType>
struct VirtualCollector {
    static const bool direct = false;
    static const bool sorted_by_arrival = false;
    ResultSet<DistanceType>& r;
    bool full() const { return r.full(); }
    DistanceType worstDist() const { return r.worstDist(); }
    void addPoint(DistanceType dist, std::size_t index) { r.addPoint(dist, index); }
    int keeps(int n) const { return n; }
};

template <typename C, typename DistanceType, typename Search>
inline bool call_if_collector(ResultSet<DistanceType>& result, Search& search)
{
    if (typeid(result) != typeid(C)) return false;
    DirectCollector<C, DistanceType> direct = {static_cast<C&>(result)};
    search(direct);
    return true;
}

// search(collector) runs once, with an adapter of the collector's kind.
template <typename DistanceType, typename Search>
inline void with_collector(ResultSet<DistanceType>& result, Search search)
{
    if (call_if_collector<KNNSimpleResultSet<DistanceType> >(result, search)) return;
    if (call_if_collector<KNNResultSet2<DistanceType> >(result, search)) return;
    if (call_if_collector<KNNRadiusResultSet<DistanceType> >(result, search)) return;
    if (call_if_collector<RadiusResultSet<DistanceType> >(result, search)) return;
    if (call_if_collector<CountRadiusResultSet<DistanceType> >(result, search)) return;
    VirtualCollector<DistanceType> any = {result};
    search(any);
}

}  // namespace nuvik

#endif
