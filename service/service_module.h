#pragma once

#include "platform/service_framework.h"

#include <memory>

class TVQPlatform;

// The service module: hosts the engine while the service runs.
class TVQsvr : public vq::TService
{
    Q_OBJECT
public:
    explicit TVQsvr(QObject *owner);
    ~TVQsvr() override;

    vq::TServiceController GetServiceController() override;

    void ServiceCreate();
    void ServiceDestroy();
    void ServiceStart(vq::TService *Sender, bool &Started);
    void ServiceExecute(vq::TService *Sender);
    void ServiceStop(vq::TService *Sender, bool &Stopped);
    void ServiceShutdown(vq::TService *Sender);
    void ServiceAfterInstall(vq::TService *Sender);
    void ServiceAfterUninstall(vq::TService *Sender);

    TVQPlatform *platform() const { return FPlatform.get(); }

private:
    // Created in the service thread, which cannot own a QObject parent living in the main
    // thread; the module holds it instead.
    std::unique_ptr<TVQPlatform> FPlatform;
};

// The module while the service application runs; nullptr in window mode.
extern TVQsvr *ZAvud;

void ServiceController(quint32 CtrlCode);

// The maker's address in the service's description.
inline constexpr const char *kMakerWebAddress = "https://www.example.com";
