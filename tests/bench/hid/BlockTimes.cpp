#include "BlockTimes.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace bench {

BlockTimes FiguresOf(std::vector<double> ns)
{
    BlockTimes figures;
    if (ns.empty())
        return figures;
    std::sort(ns.begin(), ns.end());
    auto at = [&ns](double q) { return ns[std::min(ns.size() - 1, std::size_t(q * ns.size()))] / 1e6; };
    figures.blocks = static_cast<unsigned>(ns.size());
    figures.median = at(0.5);
    figures.p99 = at(0.99);
    figures.p999 = at(0.999);
    figures.max = ns.back() / 1e6;
    return figures;
}

std::vector<BlockTimes> BlockTimesFromTrace(const std::string &text)
{
    static const std::string kLead = "block times, pass ";
    // The samples of each image: a line of another pass than the one before starts one.
    std::vector<std::vector<double>> images;
    int lastPass = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, kLead.size(), kLead) != 0)
            continue;
        char *at = nullptr;
        const int pass = static_cast<int>(std::strtol(line.c_str() + kLead.size(), &at, 10));
        if (*at != ':')
            continue;
        if (images.empty() || pass != lastPass)
            images.emplace_back();
        lastPass = pass;
        ++at;
        for (char *end = nullptr;; at = end) {
            const double ns = std::strtod(at, &end);
            if (end == at)
                break;
            images.back().push_back(ns);
        }
    }
    std::vector<BlockTimes> out;
    for (std::vector<double> &samples : images)
        out.push_back(FiguresOf(std::move(samples)));
    return out;
}

}  // namespace bench
