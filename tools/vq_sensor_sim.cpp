// A VQ temperature sensor on a pseudo-terminal, linked as a COM port for the engine.
//
//   vq_sensor_sim --com 3 --dosdevices /tmp/dev --mode ramp --from 18 --to 25 --rate 2
//
// The link <dosdevices>/com<N> points at the terminal while the simulator runs. Bytes the
// engine writes to the port go to stdout or --echo-file.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <termios.h>
#include <unistd.h>

namespace
{

// Set by the signal handler and read by the main loop and writeAll; being atomic makes the
// handler's store visible.
std::atomic<bool> stopRequested{false};

// Installed for SIGINT and SIGTERM. It only sets the flag, so the loop ends normally and removes
// the link.
void onSignal(int)
{
    stopRequested = true;
}

struct Options {
    QString mode = QStringLiteral("steady");
    QList<double> values{20.5};
    double from = 15, to = 25, step = 0.5;
    double rate = 1;
    // Also counts ticks in silence mode, because main increments sent whether or not anything is
    // written.
    long count = 0; // 0: no end
    QByteArray prefix;
    bool comma = false;
    bool forwardStdin = false;
    QStringList script;
};

// "+020.5C": sign, three integer digits, one decimal, "C".
QByteArray sensorLine(double value, const Options &o)
{
    char text[64];
    // %05.1f pads to five characters including the point: 20.5 gives "+020.5C" and -5 gives
    // "-005.0C".
    std::snprintf(text, sizeof text, "%c%05.1fC", value < 0 ? '-' : '+',
                  value < 0 ? -value : value);
    QByteArray line = o.prefix + text;
    // The replace runs on the whole line, so a '.' in the prefix becomes ',' too.
    if (o.comma)
        line.replace('.', ',');
    return line + '\r';
}

class Generator
{
public:
    // Keeps a reference to the options, so they must outlive the generator; main's o does.
    explicit Generator(const Options &o) : m_o(o), m_value(o.from) {}

    // The next chunks to send: one chunk normally, two for split lines.
    QList<QByteArray> next()
    {
        // The index advances on every call, whatever the mode.
        const long n = m_index++;
        const QString &mode = m_o.mode;
        if (mode == QLatin1String("silence"))
            return {};
        if (mode == QLatin1String("garbage")) {
            QByteArray junk;
            // 1 to 40 random bytes, with a CR appended half the time. The fixed seed makes every
            // run produce the same junk.
            const int length = int(m_random() % 40) + 1;
            for (int i = 0; i < length; ++i)
                junk.append(char(m_random() % 256));
            if (m_random() % 2)
                junk.append('\r');
            return {junk};
        }
        if (mode == QLatin1String("script")) {
            if (m_o.script.isEmpty())
                return {};
            // Script lines cycle by index, encoded as Latin-1, each ended with CR.
            return {m_o.script.at(n % m_o.script.size()).toLatin1() + '\r'};
        }
        double value;
        if (mode == QLatin1String("ramp")) {
            // Returns the current value, then steps. Past to it wraps to from: 18 to 25 with step
            // 2 gives 18, 20, 22, 24, then 26 wraps to 18. Step 0 never wraps.
            value = m_value;
            m_value += m_o.step;
            if ((m_o.step > 0 && m_value > m_o.to) || (m_o.step < 0 && m_value < m_o.to))
                m_value = m_o.from;
        } else {
            // Steady and split cycle through values, which main guarantees is non-empty.
            value = m_o.values.at(n % m_o.values.size());
        }
        const QByteArray line = sensorLine(value, m_o);
        if (mode == QLatin1String("split")) {
            // An 8-byte line "+020.5C\r" splits into "+020" and ".5C\r"; main sends the second
            // half half a period later.
            const qsizetype half = line.size() / 2;
            return {line.left(half), line.mid(half)};
        }
        return {line};
    }

private:
    const Options &m_o;
    double m_value;
    long m_index = 0;
    std::mt19937 m_random{12345};
};

// The master is non-blocking, so on EAGAIN or EINTR this waits up to 50 ms for room, then retries.
// It gives up when a stop is requested or on any other error.
bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            if (stopRequested)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vq_sensor_sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulates a VQ sensor on a pseudo-terminal linked as COM<n>."));
    parser.addHelpOption();
    const QCommandLineOption com(QStringLiteral("com"), QStringLiteral("COM number."),
                                 QStringLiteral("n"));
    const QCommandLineOption dosdevices(
        QStringLiteral("dosdevices"),
        QStringLiteral("Directory of the comN links (default $VQ_DOSDEVICES or "
                       "/etc/vqwatch/dosdevices)."),
        QStringLiteral("dir"));
    const QCommandLineOption mode(
        QStringLiteral("mode"),
        QStringLiteral("steady | ramp | garbage | silence | split | script (default steady)."),
        QStringLiteral("mode"), QStringLiteral("steady"));
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("Lines per second."),
                                  QStringLiteral("r"), QStringLiteral("1"));
    const QCommandLineOption values(QStringLiteral("values"),
                                    QStringLiteral("Values to cycle through, e.g. 20.5,30,-5."),
                                    QStringLiteral("list"), QStringLiteral("20.5"));
    const QCommandLineOption from(QStringLiteral("from"), QStringLiteral("Ramp start."),
                                  QStringLiteral("v"), QStringLiteral("15"));
    const QCommandLineOption to(QStringLiteral("to"), QStringLiteral("Ramp end."),
                                QStringLiteral("v"), QStringLiteral("25"));
    const QCommandLineOption step(QStringLiteral("step"), QStringLiteral("Ramp step."),
                                  QStringLiteral("v"), QStringLiteral("0.5"));
    const QCommandLineOption prefix(QStringLiteral("prefix"),
                                    QStringLiteral("Text before each line, e.g. *B1E1."),
                                    QStringLiteral("text"));
    const QCommandLineOption comma(QStringLiteral("comma"),
                                   QStringLiteral("Decimal comma in the values."));
    const QCommandLineOption count(QStringLiteral("count"),
                                   QStringLiteral("Lines to send, then stay silent (0: no end)."),
                                   QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption script(
        QStringLiteral("script"),
        QStringLiteral("File whose lines are sent in turn (mode script)."), QStringLiteral("file"));
    const QCommandLineOption forward(QStringLiteral("stdin"),
                                     QStringLiteral("Also send each line read from stdin."));
    const QCommandLineOption echoFile(QStringLiteral("echo-file"),
                                      QStringLiteral("Append bytes the engine writes here "
                                                     "instead of stdout."),
                                      QStringLiteral("file"));
    parser.addOptions({com, dosdevices, mode, rate, values, from, to, step, prefix, comma, count,
                       script, forward, echoFile});
    parser.process(app);

    QTextStream err(stderr);
    bool ok = false;
    const int comNumber = parser.value(com).toInt(&ok);
    // Rejects a missing, non-numeric or out-of-range number with exit status 2.
    if (!ok || comNumber < 1 || comNumber > 65535) {
        err << "--com must be 1..65535\n";
        return 2;
    }
    Options o;
    o.mode = parser.value(mode).toLower();
    const QStringList modes{QStringLiteral("steady"),  QStringLiteral("ramp"),
                            QStringLiteral("garbage"), QStringLiteral("silence"),
                            QStringLiteral("split"),   QStringLiteral("script")};
    if (!modes.contains(o.mode)) {
        err << "unknown --mode " << o.mode << "\n";
        return 2;
    }
    o.values.clear();
    // Empty items are skipped; an unparsable item becomes 0. If no items remain, the list falls
    // back to 20.5.
    for (const QString &v : parser.value(values).split(u',', Qt::SkipEmptyParts))
        o.values.append(v.trimmed().toDouble());
    if (o.values.isEmpty())
        o.values.append(20.5);
    o.from = parser.value(from).toDouble();
    o.to = parser.value(to).toDouble();
    o.step = parser.value(step).toDouble();
    o.rate = parser.value(rate).toDouble();
    // Also catches NaN, so the period below never divides by zero or a negative rate.
    if (!(o.rate > 0))
        o.rate = 1;
    o.count = parser.value(count).toLong();
    o.prefix = parser.value(prefix).toLatin1();
    o.comma = parser.isSet(comma);
    o.forwardStdin = parser.isSet(forward);
    if (parser.isSet(script)) {
        QFile file(parser.value(script));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            err << "cannot read " << file.fileName() << "\n";
            return 2;
        }
        // Text mode turns CRLF into LF before the split; empty lines are dropped.
        o.script = QString::fromLatin1(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    QString dir = parser.value(dosdevices);
    if (dir.isEmpty())
        dir = qEnvironmentVariable("VQ_DOSDEVICES", QStringLiteral("/etc/vqwatch/dosdevices"));
    QDir().mkpath(dir);
    const QString link = dir + QStringLiteral("/com") + QString::number(comNumber);

    int master = -1, slave = -1;
    char name[256] = {};
    termios raw{};
    // Raw mode: no echo, line editing or CR/LF translation, so bytes pass unchanged in both
    // directions.
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        err << "openpty failed\n";
        return 1;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // Removes a leftover link so QFile::link can create it anew.
    QFile::remove(link);
    if (!QFile::link(QString::fromLocal8Bit(name), link)) {
        err << "cannot link " << link << "\n";
        return 1;
    }
    err << "COM" << comNumber << " -> " << name << " (" << link << ")\n";
    err.flush();

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    int echoFd = STDOUT_FILENO;
    if (parser.isSet(echoFile)) {
        echoFd = ::open(QFile::encodeName(parser.value(echoFile)).constData(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (echoFd < 0) {
            err << "cannot open " << parser.value(echoFile) << "\n";
            return 1;
        }
    }

    using Clock = std::chrono::steady_clock;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    Generator generator(o);
    auto nextLine = Clock::now();
    long sent = 0;
    // Holds the second half of a split line; pendingAt is when it is due.
    QList<QByteArray> pending; // second half of a split line
    auto pendingAt = Clock::now();
    QByteArray stdinBuffer;
    // stdin is polled only with --stdin, and only until it ends.
    bool stdinOpen = o.forwardStdin;

    while (!stopRequested) {
        const auto now = Clock::now();
        if (!pending.isEmpty() && now >= pendingAt)
            writeAll(master, pending.takeFirst());
        // count 0 never runs out; otherwise ticks stop after count.
        const bool linesLeft = o.count == 0 || sent < o.count;
        if (now >= nextLine && linesLeft) {
            // Running late, the rest of the last line is still due: it goes first.
            while (!pending.isEmpty())
                writeAll(master, pending.takeFirst());
            QList<QByteArray> chunks = generator.next();
            if (!chunks.isEmpty()) {
                writeAll(master, chunks.takeFirst());
                pending = chunks;
                // With rate 2 the second half is due 250 ms after the first.
                pendingAt = now + period / 2;
            }
            ++sent;
            // Stepping by the period keeps a fixed schedule. If still behind after a stall, the
            // schedule restarts from now instead of sending a catch-up burst.
            nextLine += period;
            if (nextLine < now)
                nextLine = now + period;
        }

        pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Once the count is sent only the port and stdin wake the loop.
        auto wake = linesLeft ? nextLine : now + std::chrono::milliseconds(200);
        if (!pending.isEmpty() && pendingAt < wake)
            wake = pendingAt;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        // An overdue wake gives 0, and the 200 ms cap means a stop request is seen within that
        // time.
        const int timeout = int(std::clamp<long long>(wait.count(), 0, 200));
        // A timeout, or an error such as EINTR from a signal, goes straight back to the stop
        // check.
        if (::poll(fds, stdinOpen ? 2 : 1, timeout) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            // Echoes what the engine wrote; a failed echo write ends the loop.
            if (n > 0 && ::write(echoFd, buffer, size_t(n)) < 0)
                break;
        }
        // POLLHUP is included so a closed pipe is read, returns 0 and stops being polled.
        if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                stdinOpen = false;
            } else {
                stdinBuffer.append(buffer, n);
                qsizetype nl;
                // Each complete stdin line is sent with its LF replaced by CR; a partial line
                // waits in the buffer for its newline.
                while ((nl = stdinBuffer.indexOf('\n')) >= 0) {
                    writeAll(master, stdinBuffer.left(nl) + '\r');
                    stdinBuffer.remove(0, nl + 1);
                }
            }
        }
    }

    // Removes the link first, so the engine no longer finds the port once the terminal closes.
    QFile::remove(link);
    ::close(master);
    ::close(slave);
    if (echoFd != STDOUT_FILENO)
        ::close(echoFd);
    return 0;
}
