#pragma once

#include "platform/event_log.h"
#include "platform/service_dispatcher.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

class QEventLoop;

namespace vq
{

class TService;

// The framework's texts.
inline const char *const SServiceInstallOK = "Service installed successfully";
inline const char *const SServiceUninstallOK = "Service uninstalled successfully";
inline const char *const SServiceInstallFailed =
    "Service \"%1\" failed to install with error: \"%2\"";
inline const char *const SServiceUninstallFailed =
    "Service \"%1\" failed to uninstall with error: \"%2\"";
inline const char *const SServiceFailed = "Service failed on %1: %2";

// True when an argument is "-" or "/" followed by name in any letter case.
bool FindCmdLineSwitch(const QStringList &args, const QString &name);

// The thread a service runs in. Control codes reach it as queued requests and are carried out
// only inside ProcessRequests, never while the service's own code runs.
class TServiceThread : public QThread
{
    Q_OBJECT
public:
    explicit TServiceThread(TService *service);
    ~TServiceThread() override;

    // Carries out queued control requests and dispatches the thread's other events. With
    // WaitForMessage it blocks until the thread is terminated or Quit() is called, else it
    // handles what is queued and returns. True when it ended because of Quit().
    bool ProcessRequests(bool WaitForMessage);

    bool Terminated() const { return m_terminated.load(); }
    void Terminate();
    void Quit();

    // From any thread: queue a control code for the service thread.
    void PostControl(quint32 code);

protected:
    void run() override;

private:
    void handleQueuedControls();
    void handleControl(quint32 code);
    void wake();

    TService *m_service;
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_quit{false};
    std::mutex m_mutex;
    std::deque<quint32> m_controls;
    QObject *m_receiver = nullptr; // lives in the service thread while run() runs
    QEventLoop *m_loop = nullptr;  // the loop ProcessRequests(true) runs
    bool m_inRequests = false;
};

using TServiceController = void (*)(quint32 CtrlCode);

// A service module: its properties, handlers and status reporting. Derived modules return their
// control handler from GetServiceController; that handler calls Controller().
class TService : public QObject
{
    Q_OBJECT
public:
    enum TCurrentStatus : quint32 {
        csStopped = SERVICE_STOPPED,
        csStartPending = SERVICE_START_PENDING,
        csStopPending = SERVICE_STOP_PENDING,
        csRunning = SERVICE_RUNNING,
        csContinuePending = SERVICE_CONTINUE_PENDING,
        csPausePending = SERVICE_PAUSE_PENDING,
        csPaused = SERVICE_PAUSED,
    };

    explicit TService(QObject *owner);
    ~TService() override;

    // Properties (the component name is the service name).
    QString Name;
    QString DisplayName;
    quint32 ServiceType = SERVICE_WIN32_OWN_PROCESS;
    quint32 StartType = SERVICE_AUTO_START;
    quint32 ErrorSeverity = SERVICE_ERROR_NORMAL;
    bool Interactive = false;
    bool AllowStop = true;
    bool AllowPause = true;
    quint32 WaitHint = 5000;
    QString LoadGroup;
    QStringList Dependencies;
    QString ServiceStartName; // empty: LocalSystem
    QString Password;

    // Handlers; all but the install ones run in the service thread.
    std::function<void(TService *, bool &Started)> OnStart;
    std::function<void(TService *)> OnExecute;
    std::function<void(TService *, bool &Stopped)> OnStop;
    std::function<void(TService *)> OnShutdown;
    std::function<void(TService *)> BeforeInstall;
    std::function<void(TService *)> AfterInstall;
    std::function<void(TService *)> BeforeUninstall;
    std::function<void(TService *)> AfterUninstall;
    // Runs in the dispatcher's thread as soon as a stop or shut-down arrives, before the service
    // thread gets to it: the place to cut short what keeps that thread from its requests.
    std::function<void(TService *)> OnStopArrival;

    virtual TServiceController GetServiceController() = 0;

    // The service's control handling: hands the code to the service thread. A stop is reported
    // as stop pending at once: the service thread carries it out only when it handles requests.
    void Controller(quint32 CtrlCode);

    // The module's event-log writer, under the service name: never held back. The engine writes
    // through EventLogger(), whose entries floods may hold back.
    void LogMessage(const QString &Message, int EventType = EVENTLOG_ERROR_TYPE, int Category = 0,
                    int ID = 0);
    TEventLogger *EventLogger();

    TServiceThread *ServiceThread() const { return m_thread.get(); }
    // The start parameters the service was started with (not the program's command line).
    QStringList Params;
    bool Terminated() const { return !m_thread || m_thread->Terminated(); }

    TCurrentStatus Status() const { return m_status.load(); }
    void SetStatus(TCurrentStatus status);
    void ReportStatus();
    quint32 Win32ErrCode = 0;
    quint32 ErrCode = 0;

    // Installation, in the calling thread; raise vq::Exception with the failure's text.
    void Install(SC_HANDLE manager);
    void Uninstall(SC_HANDLE manager);

    // Service run: connects nothing itself; the application gives it the dispatcher.
    void Main(ServiceDispatcher *dispatcher);

    // The program file as the service is installed with it (quoted by Install).
    static QString programPath();

private:
    friend class TServiceThread;
    bool DoStop();
    void DoShutdown();
    void DoInterrogate();
    void AnnounceStop();
    void ReportStatusLocked(quint32 waitHint);

    std::unique_ptr<TEventLogger> m_eventLogger;
    std::unique_ptr<TServiceThread> m_thread;
    ServiceDispatcher *m_dispatcher = nullptr;
    std::atomic<TCurrentStatus> m_status{csStopped};
    std::atomic<TCurrentStatus> m_statusBeforeStop{csRunning}; // what a refused stop goes back to
    quint32 m_checkPoint = 0;
    std::mutex m_statusMutex;
};

// Runs the program's service modules: "/install" and "/uninstall" (with "/silent" no message),
// otherwise connects as the dispatcher of its first service and runs it.
class TServiceApplication : public QObject
{
    Q_OBJECT
public:
    // (text, isError). The default writes to standard error.
    using MessageFunction = std::function<void(const QString &text, bool isError)>;

    explicit TServiceApplication(QStringList arguments, QObject *parent = nullptr);
    ~TServiceApplication() override;

    void setMessageFunction(MessageFunction f) { m_message = std::move(f); }
    void Run();
    int exitCode() const { return m_exitCode; }
    QList<TService *> services() const;

    // The writer of the application's own entries, under the program's file name.
    static void LogApplicationError(const QString &message);

private:
    void RegisterServices(bool install, bool silent);
    void message(const QString &text, bool isError);

    QStringList m_arguments;
    MessageFunction m_message;
    int m_exitCode = 0;
};

// An application class whose notify() passes exceptions escaping an event handler to a
// handler of its own instead of letting them end the program.
template <typename App> class TGuardedApplication : public App
{
public:
    using App::App;
    std::function<void(const std::exception &)> OnException;

    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return App::notify(receiver, event);
        } catch (const std::exception &e) {
            if (OnException)
                OnException(e);
        } catch (...) {
            if (OnException)
                OnException(std::runtime_error("Unknown exception"));
        }
        return false;
    }
};

} // namespace vq
