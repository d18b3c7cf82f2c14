#pragma once

#include "engine/interval_item.h"

// Sends the sensor's value by HTTP GET at each interval: the URL is the expansion of the
// element's CDATA template; the reply only goes to the debug log.
class TIntervalPoster : public TIntervalItem
{
    Q_OBJECT
public:
    TIntervalPoster(TVQ *sensor, xmlNodePtr node);
    // True when the reply is not empty. Blocks the tick for the whole request.
    bool Execute(TVQ *sensor) override;
};
