// The updater's own turnaround per block, read from the raw times that its trace topic
// "blocks" writes at the end of each image ("block times, pass 1: 5021 4876 ...", in
// nanoseconds), and the figures that the HID route benchmark prints from them.
#pragma once

#include <string>
#include <vector>

namespace bench {

// A host's turnaround per block over one image, in ms.
struct BlockTimes {
    unsigned blocks = 0;  // turnarounds counted: one fewer than the image's blocks
    double median = 0, p99 = 0, p999 = 0, max = 0;
};

// The figures of `ns`, turnarounds in nanoseconds: the median and each percentile are
// the sample at that fraction of the sorted samples, counted from the smallest.
BlockTimes FiguresOf(std::vector<double> ns);

// One entry per image, in the order of the images, from the trace lines in `text`.
std::vector<BlockTimes> BlockTimesFromTrace(const std::string &text);

}  // namespace bench
