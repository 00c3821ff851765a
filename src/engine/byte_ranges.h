/*
 * Keeps byte ranges as a map from begin to end, with a running total. Adding one swallows those it
 * overlaps or touches, so a gap of at least one byte stays between stored ranges.
 */
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace session_detail {

// Disjoint byte ranges [begin, end), merged as they grow.
class ByteRanges
{
public:
    void add(qint64 begin, qint64 end)
    {
        if (end <= begin)
            return;
        auto it = _ranges.upper_bound(begin);
        // With [0, 10) stored, adding [10, 20) takes the old range out and stores [0, 20): the sum
        // goes 10, 0, 20.
        if (it != _ranges.begin()) {
            auto before = std::prev(it);
            if (before->second >= begin) {
                begin = before->first;
                end = std::max(end, before->second);
                _sum -= before->second - before->first;
                it = _ranges.erase(before);
            }
        }
        while (it != _ranges.end() && it->first <= end) {
            end = std::max(end, it->second);
            _sum -= it->second - it->first;
            it = _ranges.erase(it);
        }
        _ranges.emplace(begin, end);
        _sum += end - begin;
    }
    void clear()
    {
        _ranges.clear();
        _sum = 0;
    }
    qint64 sum() const { return _sum; }
    bool covers(qint64 total) const
    {
        // Merging leaves a whole file as one range, so a second range means a gap.
        return total <= 0 || (_ranges.size() == 1 && _ranges.begin()->first == 0 && _ranges.begin()->second >= total);
    }
    std::vector<std::pair<qint64, qint64>> list() const { return {_ranges.begin(), _ranges.end()}; }

private:
    std::map<qint64, qint64> _ranges;
    qint64 _sum = 0;
};

} // namespace session_detail
