#include "service/service_module.h"

#include "engine/vq_platform.h"
#include "platform/exceptions.h"
#include "platform/registry_store.h"

#include <QCoreApplication>
#include <QThread>

TVQsvr *ZAvud = nullptr;

void ServiceController(quint32 CtrlCode)
{
    if (ZAvud)
        ZAvud->Controller(CtrlCode);
}

TVQsvr::TVQsvr(QObject *owner) : vq::TService(owner)
{
    setObjectName(QStringLiteral("ZAvud"));
    Name = QStringLiteral("ZAvud");
    DisplayName = QStringLiteral("VQ watch service");
    ServiceType = vq::SERVICE_WIN32_OWN_PROCESS;
    Interactive = true;
    StartType = vq::SERVICE_AUTO_START;
    ErrorSeverity = vq::SERVICE_ERROR_NORMAL;
    AllowStop = true;
    AllowPause = false;
    WaitHint = 10000;

    OnStart = [this](vq::TService *s, bool &started) { ServiceStart(s, started); };
    OnExecute = [this](vq::TService *s) { ServiceExecute(s); };
    OnStop = [this](vq::TService *s, bool &stopped) { ServiceStop(s, stopped); };
    OnShutdown = [this](vq::TService *s) { ServiceShutdown(s); };
    AfterInstall = [this](vq::TService *s) { ServiceAfterInstall(s); };
    AfterUninstall = [this](vq::TService *s) { ServiceAfterUninstall(s); };
    // A stop that arrives while the configuration loads ends its "WAIT" pauses: the load then
    // finishes at once and the stop is carried out after it.
    OnStopArrival = [](vq::TService *) { TVQPlatform::EndLoadPauses(); };

    ZAvud = this;
    ServiceEventLogger = EventLogger();
    ServiceCreate();
}

TVQsvr::~TVQsvr()
{
    ServiceDestroy();
    FPlatform.reset();
    ServiceEventLogger = nullptr;
    if (ZAvud == this)
        ZAvud = nullptr;
}

vq::TServiceController TVQsvr::GetServiceController()
{
    return ServiceController;
}

void TVQsvr::ServiceCreate()
{
    LogMessage(QStringLiteral("Create"), vq::EVENTLOG_INFORMATION_TYPE, 0, 5);
}

void TVQsvr::ServiceDestroy()
{
    LogMessage(QStringLiteral("Destroy"), vq::EVENTLOG_INFORMATION_TYPE, 0, 4);
}

void TVQsvr::ServiceStart(vq::TService *, bool &Started)
{
    LogMessage(QStringLiteral("Start"), vq::EVENTLOG_INFORMATION_TYPE, 0, 1);
    Started = true;
}

void TVQsvr::ServiceExecute(vq::TService *)
{
    // The service thread becomes the engine's event thread; requests wait until it is created.
    FPlatform = std::make_unique<TVQPlatform>(nullptr);
    while (!Terminated()) {
        ServiceThread()->ProcessRequests(true);
        QThread::msleep(250);
    }
    // After a shut-down the engine lives on until the module goes, in the main thread.
    if (FPlatform && QCoreApplication::instance())
        FPlatform->moveToThread(QCoreApplication::instance()->thread());
}

void TVQsvr::ServiceStop(vq::TService *, bool &Stopped)
{
    LogMessage(QStringLiteral("Stop"), vq::EVENTLOG_INFORMATION_TYPE, 0, 2);
    FPlatform.reset();
    Stopped = true;
}

void TVQsvr::ServiceShutdown(vq::TService *)
{
    LogMessage(QStringLiteral("Shutdown"), vq::EVENTLOG_INFORMATION_TYPE, 0, 3);
}

void TVQsvr::ServiceAfterInstall(vq::TService *)
{
    using vq::RegistryStore;
    using vq::RegValue;
    // A key that cannot be opened is skipped; a value that cannot be written fails the install.
    auto opens = [](const QString &key, bool create) {
        try {
            if (!create)
                return RegistryStore::keyExists(key);
            RegistryStore::createKey(key);
            return true;
        } catch (const vq::Exception &) {
            return false;
        }
    };
    const QString eventKey = vq::eventSourceKeyPath(Name);
    if (opens(eventKey, true)) {
        RegistryStore::writeValue(eventKey, QStringLiteral("EventMessageFile"),
                                  RegValue::string(programPath()));
        RegistryStore::writeValue(eventKey, QStringLiteral("TypesSupported"), RegValue::number(7));
    }
    const QString serviceKey = vq::serviceKeyPath(Name);
    if (opens(serviceKey, false)) {
        RegistryStore::writeValue(
            serviceKey, QStringLiteral("Description"),
            RegValue::string(
                QStringLiteral(
                    "Služba pro dohled a kontrolu teploty čidel VQ (VQU/VQE) [Korvale ") +
                QLatin1String(kMakerWebAddress) + u']'));
    }
}

void TVQsvr::ServiceAfterUninstall(vq::TService *)
{
    // A service that still runs is only marked for deletion; its event source goes with it.
    if (vq::RegistryStore::keyExists(vq::serviceKeyPath(Name)))
        return;
    const QString eventKey = vq::eventSourceKeyPath(Name);
    if (vq::RegistryStore::keyExists(eventKey))
        vq::RegistryStore::deleteKey(eventKey);
}
