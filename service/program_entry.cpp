#include "service/program_entry.h"

#include "engine/engine_events.h"
#include "engine/vq_platform.h"
#include "platform/event_log.h"
#include "platform/service_framework.h"
#include "service/debug_dialog.h"
#include "service/error_box.h"
#include "service/log_utils.h"
#include "service/service_module.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QScopeGuard>
#include <optional>

namespace
{

bool displayAvailable()
{
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
           qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

// Qt tries the platforms of the list in order. With offscreen last, a display that does not
// answer (over ssh or sudo) no longer aborts the program: offscreen takes over, and the
// messages go to standard error instead of a box nobody can see or close.
class PlatformWithFallback
{
public:
    PlatformWithFallback() : m_requested(qgetenv(kVariable))
    {
        QByteArray platforms = m_requested;
        if (platforms.isEmpty())
            platforms = qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ? "wayland;xcb" : "xcb";
        qputenv(kVariable, platforms + ";offscreen");
    }
    ~PlatformWithFallback()
    {
        if (m_requested.isNull())
            qunsetenv(kVariable);
        else
            qputenv(kVariable, m_requested);
    }
    PlatformWithFallback(const PlatformWithFallback &) = delete;
    PlatformWithFallback &operator=(const PlatformWithFallback &) = delete;

    // Once the application exists: whether its platform shows windows to anyone.
    static bool displays()
    {
        const QString name = QGuiApplication::platformName();
        return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
    }

private:
    static constexpr const char *kVariable = "QT_QPA_PLATFORM";
    QByteArray m_requested;
};

QStringList argumentsOf(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

int runWindowMode(int &argc, char **argv)
{
    vq::TGuardedApplication<QApplication> app(argc, argv);
    // Exceptions of the engine's events in the window are shown by the error box.
    app.OnException = [](const std::exception &e) {
        vq::ErrorBoxes::instance().show(QString::fromUtf8(e.what()));
    };
    InstallEngineEventReporting(true);
    int code = 0;
    {
        TfDebugDialog window;
        window.show();
        code = app.exec();
        SetApplicationTerminated(true);
    }
    return code;
}

template <typename App>
int runServiceApplication(int &argc, char **argv, const QStringList &args, bool boxes)
{
    std::optional<PlatformWithFallback> fallback;
    if (boxes)
        fallback.emplace();
    App app(argc, argv);
    fallback.reset();
    boxes = boxes && PlatformWithFallback::displays();
    // An exception from an engine event dispatched by the service becomes an error entry.
    app.OnException = [](const std::exception &e) {
        vq::TServiceApplication::LogApplicationError(QString::fromUtf8(e.what()));
    };
    InstallEngineEventReporting(false);
    vq::TServiceApplication serviceApp(args);
    if (boxes) {
        serviceApp.setMessageFunction([](const QString &text, bool isError) {
            const QString title =
                QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
            if (isError)
                QMessageBox::critical(nullptr, title, text);
            else
                QMessageBox::information(nullptr, title, text);
        });
    }
    new TVQsvr(&serviceApp); // owned by the service application, which ZAvud points into
    serviceApp.Run();
    return serviceApp.exitCode();
}

} // namespace

void InstallEngineEventReporting(bool windowMode)
{
    if (windowMode) {
        // The box opens after the event has returned: a modal loop inside a sensor's data event
        // could let a shut-down timer free that sensor under it.
        vq::setEngineEventErrorHandler([](vq::EngineEventKind, const QString &message) {
            vq::ErrorBoxes::instance().post(message);
        });
        return;
    }
    vq::setEngineEventErrorHandler([](vq::EngineEventKind kind, const QString &message) {
        if (kind != vq::EngineEventKind::SerialData)
            vq::TServiceApplication::LogApplicationError(message);
    });
}

bool HasDebugSwitch(const QStringList &args)
{
    return vq::FindCmdLineSwitch(args, QStringLiteral("DEBUG"));
}

int RunVQservice(int argc, char **argv)
{
    // However the program ends, what the event log holds back is written once the host is gone.
    const auto flushEvents = qScopeGuard([] { vq::flushHeldEvents(); });
    DebugMode = false;
    const QStringList args = argumentsOf(argc, argv);
    if (HasDebugSwitch(args)) {
        DebugMode = true;
        return runWindowMode(argc, argv);
    }
    const bool registering = vq::FindCmdLineSwitch(args, QStringLiteral("INSTALL")) ||
                             vq::FindCmdLineSwitch(args, QStringLiteral("UNINSTALL"));
    const bool boxes =
        registering && !vq::FindCmdLineSwitch(args, QStringLiteral("SILENT")) && displayAvailable();
    if (boxes)
        return runServiceApplication<vq::TGuardedApplication<QApplication>>(argc, argv, args, true);
    return runServiceApplication<vq::TGuardedApplication<QCoreApplication>>(argc, argv, args,
                                                                            false);
}
