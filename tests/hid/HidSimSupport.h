// Steering the simulated world from the HID device tests.
#pragma once

#include "SimClient.h"

namespace hidtest {

// Puts the world in its starting state for a test: the application device plugged,
// freshly plugged, no fault rules, a short completion delay. Lets several tests share
// one world.
void ResetWorld(sim::SimClient &world);

}  // namespace hidtest
