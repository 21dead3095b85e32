#include "HidSimSupport.h"

namespace hidtest {

void ResetWorld(sim::SimClient &world)
{
    world.Command("clear-faults hid");
    world.Command("completion-delay 5");
    // A fresh plug: replies still queued by an earlier test are dropped with it.
    if (world.Command("devices").find("hid ") != std::string::npos)
        world.Command("unplug hid");
    world.Command("plug hid");
}

}  // namespace hidtest
