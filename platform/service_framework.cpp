/*
 * Runs service modules: TServiceApplication either installs or uninstalls every direct child
 * TService through the manager, or connects a ServiceDispatcher for the first child and hands it
 * to that service's Main. Main starts a TServiceThread with an epoll event dispatcher and spins a
 * local loop in the calling thread until the service thread finishes, then flushes held events and
 * reports stopped. Control codes come in through the handler returned by GetServiceController and
 * are queued with PostControl. The service thread drains that queue only inside ProcessRequests,
 * mapping stop, shutdown and interrogate onto DoStop, DoShutdown and DoInterrogate. Every status
 * change goes through m_statusMutex to ReportStatusLocked, which builds the SERVICE_STATUS and
 * publishes it.
 */
#include "platform/service_framework.h"

#include "platform/event_dispatcher.h"
#include "platform/exceptions.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QMetaObject>
#include <cstdio>

namespace vq
{

// Examples: "/Install" and "-install" match "INSTALL". Neither a bare "install" nor a lone "/"
// matches: the argument needs a prefix character and at least one more character after it.
bool FindCmdLineSwitch(const QStringList &args, const QString &name)
{
    for (const QString &arg : args) {
        if (arg.size() > 1 && (arg.front() == u'-' || arg.front() == u'/') &&
            arg.mid(1).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// ---- TServiceThread --------------------------------------------------------------------------

TServiceThread::TServiceThread(TService *service) : m_service(service) {}

TServiceThread::~TServiceThread()
{
    // Joins run() so the thread object and its queue outlive every use the thread makes of them.
    wait();
}

void TServiceThread::Terminate()
{
    // The flag ends ProcessRequests(true)'s loop; wake() makes a waiting loop notice it now.
    m_terminated.store(true);
    wake();
}

void TServiceThread::Quit()
{
    m_quit.store(true);
    wake();
}

void TServiceThread::PostControl(quint32 code)
{
    {
        std::lock_guard lock(m_mutex);
        m_controls.push_back(code);
    }
    wake();
}

void TServiceThread::wake()
{
    std::lock_guard lock(m_mutex);
    if (!m_receiver)
        return;
    // Posts the lambda to the receiver living in the service thread, so it runs there when that
    // thread next dispatches posted events. Posting under m_mutex keeps run() from clearing and
    // destroying the receiver mid-post. Without a receiver (before run() or after it), the wake-up
    // is dropped and any code stays queued.
    QMetaObject::invokeMethod(
        m_receiver,
        [this] {
            // Requests wait while the service's own code runs, whatever loop it spins.
            if (!m_inRequests)
                return;
            // Handling may set m_terminated (a stop or shutdown), which is then checked to end the
            // waiting loop.
            handleQueuedControls();
            if ((m_terminated.load() || m_quit.load()) && m_loop)
                m_loop->quit();
        },
        Qt::QueuedConnection);
}

// Pops one code at a time under the lock and handles it with the lock released. handleControl may
// reach Terminate and wake, which take the non-recursive m_mutex. Codes posted meanwhile are
// handled in the same pass.
void TServiceThread::handleQueuedControls()
{
    for (;;) {
        quint32 code;
        {
            std::lock_guard lock(m_mutex);
            if (m_controls.empty())
                return;
            code = m_controls.front();
            m_controls.pop_front();
        }
        handleControl(code);
    }
}

void TServiceThread::handleControl(quint32 code)
{
    // A refused stop leaves the thread running. A shutdown always ends it. Pause, continue and any
    // other code only re-report the current status.
    switch (code) {
    case SERVICE_CONTROL_STOP:
        if (m_service->DoStop())
            Terminate();
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        m_service->DoShutdown();
        Terminate();
        break;
    case SERVICE_CONTROL_INTERROGATE:
        m_service->DoInterrogate();
        break;
    default:
        m_service->ReportStatus();
        break;
    }
}

bool TServiceThread::ProcessRequests(bool WaitForMessage)
{
    // m_inRequests allows the posted lambdas to handle codes. Restore puts back the outer value on
    // every exit, exceptions included, so a nested call made from OnExecute does not open the gate
    // for the rest of OnExecute.
    const bool outer = m_inRequests;
    m_inRequests = true;
    struct Restore {
        bool &flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{m_inRequests, outer};

    handleQueuedControls();
    if (WaitForMessage) {
        while (!m_terminated.load() && !m_quit.load()) {
            // A fresh loop for each round; m_loop is restored afterwards so an outer waiting call
            // still gets its quit.
            QEventLoop loop;
            QEventLoop *previous = m_loop;
            m_loop = &loop;
            wake(); // a request queued before the loop existed must not be missed
            loop.exec();
            m_loop = previous;
            handleQueuedControls();
        }
    } else {
        // Posted wake lambdas run here with m_inRequests already true, so requests queued earlier
        // are carried out in this pass.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        handleQueuedControls();
    }
    // Clears m_quit so a later waiting call waits again; m_terminated stays set.
    return m_quit.exchange(false);
}

void TServiceThread::run()
{
    // Created in this thread, so queued invocations aimed at it run in the service thread.
    QObject receiver;
    {
        std::lock_guard lock(m_mutex);
        m_receiver = &receiver;
    }
    TService *s = m_service;
    try {
        // If OnStart clears started, running is never reported; run() ends and Main reports
        // stopped.
        s->SetStatus(TService::csStartPending);
        bool started = true;
        if (s->OnStart)
            s->OnStart(s, started);
        if (started) {
            try {
                s->SetStatus(TService::csRunning);
                if (s->OnExecute)
                    s->OnExecute(s);
                else
                    ProcessRequests(true);
                // Handles anything queued after OnExecute or the waiting call returned.
                ProcessRequests(false);
            } catch (const std::exception &e) {
                s->LogMessage(QString::fromLatin1(SServiceFailed)
                                  .arg(QStringLiteral("execute"), QString::fromUtf8(e.what())));
            }
        }
    } catch (const std::exception &e) {
        s->LogMessage(QString::fromLatin1(SServiceFailed)
                          .arg(QStringLiteral("start"), QString::fromUtf8(e.what())));
    }
    // The lock is released before receiver is destroyed, but m_receiver is already null, so wake()
    // never posts to a dead object.
    std::lock_guard lock(m_mutex);
    m_receiver = nullptr;
}

// ---- TService --------------------------------------------------------------------------------

TService::TService(QObject *owner) : QObject(owner) {}

TService::~TService() = default;

QString TService::programPath()
{
    const QString path = QCoreApplication::applicationFilePath();
    // Falls back to the /proc/self/exe link target when Qt gives no path.
    return path.isEmpty() ? QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget() : path;
}

TEventLogger *TService::EventLogger()
{
    // Created on first use under the Name of that moment; a later change to Name does not reach
    // it.
    if (!m_eventLogger)
        m_eventLogger = std::make_unique<TEventLogger>(Name);
    return m_eventLogger.get();
}

void TService::LogMessage(const QString &Message, int EventType, int Category, int ID)
{
    // The service's own entries (its life cycle, its failures) are few and never wait for a
    // flood of the engine's to pass.
    reportEvent(EventLogger()->source(), EventType, Category, ID, {Message}, EventHold::Never);
}

void TService::Controller(quint32 CtrlCode)
{
    // Codes that arrive before Main created the thread are ignored.
    if (!m_thread)
        return;
    if ((CtrlCode == SERVICE_CONTROL_STOP || CtrlCode == SERVICE_CONTROL_SHUTDOWN) && OnStopArrival)
        OnStopArrival(this);
    // Reported before queueing, so the manager sees stop pending even while the service thread is
    // busy in its own code.
    if (CtrlCode == SERVICE_CONTROL_STOP)
        AnnounceStop();
    m_thread->PostControl(CtrlCode);
}

// Only a running or paused service moves to stop pending here. The state it left is kept so a
// refused stop can return to it. Example: paused, stop arrives, stop pending; OnStop clears
// Stopped; DoStop sets paused again.
void TService::AnnounceStop()
{
    std::lock_guard lock(m_statusMutex);
    const TCurrentStatus state = m_status.load();
    if (state != csRunning && state != csPaused)
        return;
    m_statusBeforeStop.store(state);
    m_status.store(csStopPending);
    ReportStatusLocked(WaitHint);
}

void TService::SetStatus(TCurrentStatus status)
{
    std::lock_guard lock(m_statusMutex);
    m_status.store(status);
    ReportStatusLocked(WaitHint);
}

void TService::ReportStatus()
{
    std::lock_guard lock(m_statusMutex);
    ReportStatusLocked(WaitHint);
}

void TService::ReportStatusLocked(quint32 waitHint)
{
    // Callers hold m_statusMutex. Before Main and after it there is no dispatcher and nothing is
    // published.
    if (!m_dispatcher)
        return;
    const TCurrentStatus state = m_status.load();
    SERVICE_STATUS s;
    s.dwServiceType = ServiceType | (Interactive ? quint32(SERVICE_INTERACTIVE_PROCESS) : 0u);
    s.dwCurrentState = state;
    // Start pending, stop pending and stopped accept no controls; every other state accepts
    // shutdown plus stop and pause or continue as the flags allow.
    if (state != csStartPending && state != csStopPending && state != csStopped) {
        s.dwControlsAccepted = SERVICE_ACCEPT_SHUTDOWN;
        if (AllowStop)
            s.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
        if (AllowPause)
            s.dwControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
    const bool pending = state == csStartPending || state == csStopPending ||
                         state == csContinuePending || state == csPausePending;
    // Each pending report advances the checkpoint and a steady state resets it. Example: start
    // pending 1, running 0, announced stop pending 1, DoStop's stop pending 2.
    if (pending) {
        ++m_checkPoint;
        s.dwCheckPoint = m_checkPoint;
        s.dwWaitHint = waitHint;
    } else {
        m_checkPoint = 0;
    }
    s.dwWin32ExitCode = Win32ErrCode;
    s.dwServiceSpecificExitCode = ErrCode;
    // Example: ErrCode 7 with Win32ErrCode 0 publishes ERROR_SERVICE_SPECIFIC_ERROR with service
    // exit code 7.
    if (ErrCode && !Win32ErrCode)
        s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    m_dispatcher->setStatus(s);
}

bool TService::DoStop()
{
    // After AnnounceStop the status already reads stop pending, so the real earlier state comes
    // from m_statusBeforeStop.
    const TCurrentStatus previous =
        Status() == csStopPending ? m_statusBeforeStop.load() : Status();
    SetStatus(csStopPending);
    bool stopped = true;
    try {
        if (OnStop)
            OnStop(this, stopped);
    } catch (const std::exception &e) {
        LogMessage(QString::fromLatin1(SServiceFailed)
                       .arg(QStringLiteral("stop"), QString::fromUtf8(e.what())));
        stopped = false;
    }
    if (!stopped)
        SetStatus(previous);
    return stopped;
}

void TService::DoShutdown()
{
    // A shutdown cannot be refused: an exception from OnShutdown is logged and the thread is
    // terminated anyway.
    SetStatus(csStopPending);
    try {
        if (OnShutdown)
            OnShutdown(this);
    } catch (const std::exception &e) {
        LogMessage(QString::fromLatin1(SServiceFailed)
                       .arg(QStringLiteral("shutdown"), QString::fromUtf8(e.what())));
    }
}

void TService::DoInterrogate()
{
    ReportStatus();
}

void TService::Install(SC_HANDLE manager)
{
    if (BeforeInstall)
        BeforeInstall(this);
    quint32 type = ServiceType;
    if (Interactive)
        type |= SERVICE_INTERACTIVE_PROCESS;
    // Quoted so a path with spaces stays one command.
    const QString path = u'"' + programPath() + u'"';
    ScopedScHandle service(CreateService(manager, Name, DisplayName, SERVICE_ALL_ACCESS, type,
                                         StartType, ErrorSeverity, path, LoadGroup, Dependencies,
                                         ServiceStartName, Password));
    if (!service)
        RaiseLastOSError();
    try {
        if (AfterInstall)
            AfterInstall(this);
    } catch (...) {
        // An AfterInstall failure undoes the creation before the error propagates; the handle is
        // closed by ScopedScHandle.
        DeleteService(service.get());
        throw;
    }
}

void TService::Uninstall(SC_HANDLE manager)
{
    if (BeforeUninstall)
        BeforeUninstall(this);
    // Any failure raises before AfterUninstall, which runs only after a successful delete.
    ScopedScHandle service(OpenService(manager, Name, SERVICE_ALL_ACCESS));
    if (!service)
        RaiseLastOSError();
    if (!DeleteService(service.get()))
        RaiseLastOSError();
    if (AfterUninstall)
        AfterUninstall(this);
}

void TService::Main(ServiceDispatcher *dispatcher)
{
    m_dispatcher = dispatcher;
    Params = dispatcher->startArguments();
    m_thread = std::make_unique<TServiceThread>(this);
    // The service thread is the engine's event thread: its wake-ups must not cost a look at
    // every socket it serves.
    m_thread->setEventDispatcher(new EpollEventDispatcher);
    QEventLoop loop;
    // Connected before start() so the finished signal cannot be missed. The isFinished check skips
    // the loop when the thread has already ended.
    QObject::connect(m_thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    m_thread->start();
    // The main thread keeps serving its own events (the logger's hand-overs among them).
    if (!m_thread->isFinished())
        loop.exec();
    // finished is emitted before the thread fully returns; wait() joins it.
    m_thread->wait();
    // What the service held back is in the event log before it reads as stopped.
    flushHeldEvents();
    std::lock_guard lock(m_statusMutex);
    m_status.store(csStopped);
    ReportStatusLocked(WaitHint);
    // Later status calls publish nothing, since the dispatcher pointer is not kept beyond this
    // call.
    m_dispatcher = nullptr;
}

// ---- TServiceApplication ---------------------------------------------------------------------

TServiceApplication::TServiceApplication(QStringList arguments, QObject *parent)
    : QObject(parent), m_arguments(std::move(arguments))
{
}

TServiceApplication::~TServiceApplication() = default;

QList<TService *> TServiceApplication::services() const
{
    // Only direct children count; the first of them is the one Run connects.
    return findChildren<TService *>(Qt::FindDirectChildrenOnly);
}

void TServiceApplication::message(const QString &text, bool isError)
{
    if (m_message) {
        m_message(text, isError);
        return;
    }
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

void TServiceApplication::LogApplicationError(const QString &message)
{
    reportEvent(QFileInfo(TService::programPath()).fileName(), EVENTLOG_ERROR_TYPE, 0, 0,
                {message});
}

void TServiceApplication::RegisterServices(bool install, bool silent)
{
    bool success = true;
    ScopedScHandle manager(OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
    for (TService *service : services()) {
        try {
            // Raised per service inside the try, so each service's failure is reported under its
            // own name.
            if (!manager)
                RaiseLastOSError();
            if (install)
                service->Install(manager.get());
            else
                service->Uninstall(manager.get());
        } catch (const std::exception &e) {
            success = false;
            const QString text =
                QString::fromLatin1(install ? SServiceInstallFailed : SServiceUninstallFailed)
                    .arg(service->DisplayName, QString::fromUtf8(e.what()));
            // A silent run shows no box; the failure still goes to standard error.
            if (silent)
                std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
            else
                message(text, true);
        }
    }
    // One failed service makes exit code 1. The success message is shown once, and only when every
    // service succeeded and the run is not silent.
    m_exitCode = success ? 0 : 1;
    if (success && !silent)
        message(QString::fromLatin1(install ? SServiceInstallOK : SServiceUninstallOK), false);
}

void TServiceApplication::Run()
{
    // Install is checked first, so an argument list holding both switches installs.
    if (FindCmdLineSwitch(m_arguments, QStringLiteral("INSTALL"))) {
        RegisterServices(true, FindCmdLineSwitch(m_arguments, QStringLiteral("SILENT")));
        return;
    }
    if (FindCmdLineSwitch(m_arguments, QStringLiteral("UNINSTALL"))) {
        RegisterServices(false, FindCmdLineSwitch(m_arguments, QStringLiteral("SILENT")));
        return;
    }
    const QList<TService *> list = services();
    // With no service modules, Run returns with exit code 0.
    if (list.isEmpty())
        return;
    TService *service = list.first();
    // The dispatcher ends before the module: the handler may keep the plain pointer.
    auto dispatcher = ServiceDispatcher::connect(
        service->Name, [service](quint32 code) { service->GetServiceController()(code); });
    if (!dispatcher) {
        // The error text comes from the last error that connect() set.
        const QString text = SysErrorMessage(GetLastError());
        LogApplicationError(text);
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        m_exitCode = 1;
        return;
    }
    service->Main(dispatcher.get());
}

} // namespace vq
