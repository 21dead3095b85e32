// Fault rule bookkeeping: which rules take part in a request and which fire.
#include "Fault.h"

#include <algorithm>

namespace sim {

void FaultSet::Add(const FaultRule &rule)
{
    entries_.push_back(Entry{rule});
}

void FaultSet::Clear()
{
    entries_.clear();
}

std::vector<FaultRule> FaultSet::Offer(const std::vector<std::string> &kinds,
                                       const std::function<bool(const std::string &what)> &applies)
{
    std::vector<FaultRule> fired;
    for (Entry &e : entries_) {
        if (!applies(e.rule.what))
            continue;
        if (!e.rule.match.empty() && std::find(kinds.begin(), kinds.end(), e.rule.match) == kinds.end())
            continue;
        const long seen = e.seen++;
        if (seen < e.rule.after)
            continue;
        if (e.rule.count >= 0 && e.fired >= e.rule.count)
            continue;
        ++e.fired;
        fired.push_back(e.rule);
    }
    return fired;
}

const FaultRule *FindFault(const std::vector<FaultRule> &fired, const std::string &what)
{
    for (const FaultRule &r : fired)
        if (r.what == what)
            return &r;
    return nullptr;
}

}  // namespace sim
