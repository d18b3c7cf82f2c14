#pragma once

#include "engine/interval_item.h"
#include "engine/peer_worker.h"

// Sends the sensor's value by HTTP GET at each interval: the URL is the expansion of the
// element's CDATA template; the reply only goes to the debug log. The request and its log lines
// run on the poster's own worker, so a slow server delays no tick.
class TIntervalPoster : public TIntervalItem
{
    Q_OBJECT
public:
    TIntervalPoster(TVQ *sensor, xmlNodePtr node);
    // True when a request was handed to the worker (the reply comes later; nothing uses it).
    bool Execute(TVQ *sensor) override;

private:
    vq::PeerWorker FWorker{vq::PeerWorker::Kind::Request};
};
