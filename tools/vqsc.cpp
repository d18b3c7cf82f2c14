// A small service control tool in the manner of sc.exe: query, start, stop and interrogate
// services of the local service control manager layer.
//
//   vqsc query <service>
//   vqsc start <service> [--wait SECONDS] [args...]
//   vqsc stop <service> [--wait SECONDS]
//   vqsc interrogate <service>
//   vqsc boot
//
// "boot" is what the machine's start does for services of start type automatic: each that is
// not running is started, the others are left as they are; each is reported by name.
//
// A failure prints its Windows error code and text (a wait that runs out:
// ERROR_SERVICE_REQUEST_TIMEOUT), and the reason behind it where there is one, and exits with
// 1, a wrong command line with 2: exit statuses keep only 8 bits, too few for the codes
// themselves. "boot" exits 0 when every automatic service runs, 1 when one or more failed to
// start, 3 when the service database could not be read at all.
#include "platform/service_control.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <cstdio>

using namespace vq;

namespace
{

const char *stateName(quint32 state)
{
    switch (state) {
    case SERVICE_STOPPED:
        return "STOPPED";
    case SERVICE_START_PENDING:
        return "START_PENDING";
    case SERVICE_STOP_PENDING:
        return "STOP_PENDING";
    case SERVICE_RUNNING:
        return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
        return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
        return "PAUSE_PENDING";
    case SERVICE_PAUSED:
        return "PAUSED";
    default:
        return "UNKNOWN";
    }
}

void printStatus(const QString &name, const SERVICE_STATUS &s)
{
    std::printf("SERVICE_NAME: %s\n", qPrintable(name));
    std::printf("        TYPE               : %x  %s%s\n", s.dwServiceType,
                (s.dwServiceType & SERVICE_WIN32_OWN_PROCESS) ? "WIN32_OWN_PROCESS" : "",
                (s.dwServiceType & SERVICE_INTERACTIVE_PROCESS) ? " (interactive)" : "");
    std::printf("        STATE              : %u  %s\n", s.dwCurrentState,
                stateName(s.dwCurrentState));
    std::printf(
        "                                (%s, %s, %s)\n",
        (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
        (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE",
        (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
    std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.dwServiceSpecificExitCode,
                s.dwServiceSpecificExitCode);
    std::printf("        CHECKPOINT         : 0x%x\n", s.dwCheckPoint);
    std::printf("        WAIT_HINT          : 0x%x\n", s.dwWaitHint);
    std::fflush(stdout);
}

constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Any wait beyond the service's own hints; the poll counts tenths of it in 64 bits.
constexpr long long kLongestWait = 0xFFFFFFFFLL;
constexpr int kNoDatabase = 3;

int failed(const char *what, int exitCode = kFailed)
{
    const quint32 code = GetLastError();
    std::fprintf(stderr, "[SC] %s FAILED %u:\n\n%s\n\n", what, code,
                 qPrintable(systemErrorText(code)));
    if (const QString reason = lastFailureReason(); !reason.isEmpty())
        std::fprintf(stderr, "%s\n\n", qPrintable(reason));
    return exitCode;
}

int usage()
{
    std::fprintf(stderr, "usage: vqsc query|start|stop|interrogate <service> [--wait SECONDS] "
                         "[start arguments...]\n       vqsc boot\n");
    return kUsage;
}

int startAutomaticServices()
{
    ScopedScHandle manager(
        OpenSCManager({}, {}, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager)
        return failed("OpenSCManager", kNoDatabase);
    QList<ENUM_SERVICE_STATUS> services;
    if (!EnumServicesStatus(manager.get(), &services))
        return failed("EnumServicesStatus", kNoDatabase);
    int result = 0;
    for (const ENUM_SERVICE_STATUS &entry : services) {
        const QByteArray name = entry.lpServiceName.toLocal8Bit();
        // One line per service, failures included.
        const auto report = [&](const char *what) {
            const quint32 code = GetLastError();
            const QString reason = lastFailureReason();
            std::printf("%s: %s FAILED %u: %s%s%s\n", name.constData(), what, code,
                        qPrintable(systemErrorText(code)), reason.isEmpty() ? "" : " ",
                        qPrintable(reason));
            result = kFailed;
        };
        ScopedScHandle service(
            OpenService(manager.get(), entry.lpServiceName,
                        SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START));
        QUERY_SERVICE_CONFIG config;
        if (!service || !QueryServiceConfig(service.get(), &config)) {
            report(service ? "QueryServiceConfig" : "OpenService");
            continue;
        }
        if (config.dwStartType != SERVICE_AUTO_START)
            continue;
        SERVICE_STATUS status;
        if (QueryServiceStatus(service.get(), &status) &&
            status.dwCurrentState != SERVICE_STOPPED) {
            std::printf("%s: %s, left as it is\n", name.constData(),
                        stateName(status.dwCurrentState));
        } else if (StartService(service.get())) {
            std::printf("%s: started\n", name.constData());
        } else {
            report("StartService");
        }
        std::fflush(stdout);
    }
    return result;
}

// Polls until the service reaches the state or leaves the pending state that leads to it.
bool waitFor(SC_HANDLE service, quint32 wanted, qint64 seconds, SERVICE_STATUS &status)
{
    for (qint64 elapsed = 0; elapsed <= seconds * 10; ++elapsed) {
        if (!QueryServiceStatus(service, &status))
            return false;
        if (status.dwCurrentState == wanted)
            return true;
        if (wanted == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED) {
            // It ended during its start: say so rather than report a stale error.
            SetLastError(status.dwWin32ExitCode ? status.dwWin32ExitCode
                                                : ERROR_SERVICE_NOT_ACTIVE);
            return false;
        }
        QThread::msleep(100);
    }
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args == QStringList{QStringLiteral("boot")})
        return startAutomaticServices();
    if (args.size() < 2)
        return usage();
    const QString command = args.takeFirst().toLower();
    const QString name = args.takeFirst();
    qint64 waitSeconds = -1;
    if (args.size() >= 2 && args.first() == QLatin1String("--wait")) {
        args.removeFirst();
        const QString text = args.takeFirst();
        bool number = false;
        waitSeconds = text.toLongLong(&number);
        if (!number || waitSeconds < 0 || waitSeconds > kLongestWait) {
            std::fprintf(stderr, "vqsc: --wait takes whole seconds from 0 to %lld, not \"%s\"\n",
                         kLongestWait, qPrintable(text));
            return kUsage;
        }
    }

    ScopedScHandle manager(OpenSCManager({}, {}, SC_MANAGER_CONNECT));
    if (!manager)
        return failed("OpenSCManager");
    quint32 access = SERVICE_QUERY_STATUS;
    if (command == QLatin1String("start"))
        access |= SERVICE_START;
    else if (command == QLatin1String("stop"))
        access |= SERVICE_STOP;
    else if (command == QLatin1String("interrogate"))
        access |= SERVICE_INTERROGATE;
    else if (command != QLatin1String("query"))
        return usage();
    ScopedScHandle service(OpenService(manager.get(), name, access));
    if (!service)
        return failed("OpenService");

    SERVICE_STATUS status;
    if (command == QLatin1String("query")) {
        if (!QueryServiceStatus(service.get(), &status))
            return failed("QueryServiceStatus");
    } else if (command == QLatin1String("start")) {
        if (!StartService(service.get(), args))
            return failed("StartService");
        if (waitSeconds >= 0 && !waitFor(service.get(), SERVICE_RUNNING, waitSeconds, status)) {
            printStatus(name, status);
            return failed("StartService (wait)");
        }
        QueryServiceStatus(service.get(), &status);
    } else if (command == QLatin1String("stop")) {
        if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
            return failed("ControlService");
        if (waitSeconds >= 0 && !waitFor(service.get(), SERVICE_STOPPED, waitSeconds, status)) {
            printStatus(name, status);
            return failed("ControlService (wait)");
        }
    } else {
        if (!ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status))
            return failed("ControlService");
    }
    printStatus(name, status);
    return 0;
}
