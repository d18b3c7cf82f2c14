#pragma once

#include "platform/regional_settings.h"

#include <functional>

namespace vq
{

// Every time the engine waits for or reads comes from here, so tests can shorten it.
// Programs never change it: 30 s before the first tick pass, 1 s between passes, the local clock.
struct EngineTiming {
    int startDelayMs = 30000; // tick thread start to the first tick pass
    int tickPauseMs = 1000;   // pause before each tick pass
    double waitScale = 1.0;   // multiplies the configuration's "WAIT" pauses
    // How long the shut-down lets queued notifications go out before its command runs.
    int shutdownDrainMs = 10000;
    // The engine's "now" (interval items, condition repeats); empty: NowDateTime().
    std::function<TDateTime()> clock;
};

// Takes effect for the next platform; the clock at once. Call between platforms, or under the
// engine lock when changing only the clock of a running engine.
void setEngineTiming(const EngineTiming &timing);
EngineTiming engineTiming();
void resetEngineTiming();

// The engine's current local date-time.
TDateTime EngineNow();

} // namespace vq
