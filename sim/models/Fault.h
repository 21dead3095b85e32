// Fault injection rules shared by the simulated devices, and the bookkeeping that
// decides which rules fire for a request.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

// One fault injection rule.
struct FaultRule {
    std::string what;   // the fault ("stall", "no-reply", ...)
    std::string match;  // which requests it applies to (a request kind); "" = any
    int after = 0;      // let this many matching requests pass untouched first
    int count = 1;      // how many matching requests it affects; -1 = always
    long value = 0;     // the fault's parameter (bytes, ms, byte value, poll timeout, ...)
};

// An ordered set of rules with their counters.
//
// A request is offered with the kinds it belongs to (a data download is both
// "DNLOAD" and "DATA"). A rule takes part when its `what` applies to the request
// (the caller decides that) and its `match` is empty or one of the kinds. Each rule
// that takes part counts the request: the first `after` pass untouched, the next
// `count` (or all, for -1) fire. Rules count independently of one another.
//
// WARNING: not thread-safe on its own; the device that owns it guards it with its
// lock. The world may keep one for the faults it implements itself ("unplug").
class FaultSet {
public:
    void Add(const FaultRule &rule);
    void Clear();
    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }

    // The rules that fire for this request, in the order they were added.
    std::vector<FaultRule> Offer(const std::vector<std::string> &kinds,
                                 const std::function<bool(const std::string &what)> &applies);

private:
    struct Entry {
        FaultRule rule;
        long seen = 0;
        long fired = 0;
    };
    std::vector<Entry> entries_;
};

// Finds the first fired rule of a kind; nullptr when none.
const FaultRule *FindFault(const std::vector<FaultRule> &fired, const std::string &what);

}  // namespace sim
