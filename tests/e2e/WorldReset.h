// Brings the simulated world back to its defaults between end-to-end test cases: nothing
// plugged, no fault rules, access granted, a prompt completion reply.
#pragma once

#include "SimClient.h"

#include <exception>

namespace e2e {

inline void ResetWorld(sim::SimClient &world)
{
    for (const char *line : {"unplug hid", "unplug dfu"}) {
        try {
            world.Command(line);
        } catch (const std::exception &) {
            // nothing was plugged
        }
    }
    world.Command("clear-faults hid");
    world.Command("grant hid");
    world.Command("completion-delay 5");
}

}  // namespace e2e
