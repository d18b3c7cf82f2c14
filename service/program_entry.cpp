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
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <optional>
#include <unistd.h>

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

// Window mode takes SIGTERM, SIGINT and SIGHUP as a close of the window: the engine stops as at a
// close, and what the event log holds is written before the process ends. The handlers are in
// place before anything can report, and only write to a pipe; the event loop reads it once it
// runs. The first signal taken gives the signals back to the system, so that a second one still
// ends a close that hangs.
class SignalsCloseTheWindow
{
public:
    SignalsCloseTheWindow()
    {
        if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        s_writeEnd.store(m_pipe[1]);
        struct sigaction sa {
        };
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &sa, &m_previous[i]);
    }
    ~SignalsCloseTheWindow()
    {
        restore();
        for (const int fd : m_pipe) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    SignalsCloseTheWindow(const SignalsCloseTheWindow &) = delete;
    SignalsCloseTheWindow &operator=(const SignalsCloseTheWindow &) = delete;

    // Once the window exists: a signal, taken before or after this, runs close while the window
    // lives.
    void watch(QObject *window, std::function<void()> close)
    {
        if (m_pipe[0] < 0)
            return;
        auto *notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, window);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                         [this, notifier, close = std::move(close)] {
                             notifier->setEnabled(false);
                             restore();
                             close();
                         });
    }

private:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

    static void onSignal(int)
    {
        const int saved = errno;
        const char byte = 1;
        (void)!::write(s_writeEnd.load(), &byte, 1);
        errno = saved;
    }

    void restore()
    {
        if (s_writeEnd.exchange(-1) < 0)
            return;
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &m_previous[i], nullptr);
    }

    static inline std::atomic<int> s_writeEnd{-1};
    int m_pipe[2] = {-1, -1};
    struct sigaction m_previous[std::size(kSignals)]{};
};

int runWindowMode(int &argc, char **argv)
{
    SignalsCloseTheWindow signalsClose;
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
        signalsClose.watch(&window, [&window] {
            window.close();
            QCoreApplication::quit(); // also when an error box is open beside the window
        });
        code = app.exec();
        SetApplicationTerminated(true);
    }
    // While a signal is still taken as the close it was.
    vq::flushHeldEvents();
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
