// Serial line in (pseudo-terminal) to TCP clients out through the data publisher: latency from
// the write to the terminal to the client's read, and the event thread's CPU per line, at 120
// lines per second per sensor.
//
// Counters (every line at every client):
//   e2e_p50_us, e2e_p99_us, e2e_max_us  terminal write -> client read (includes the serial
//                                       layer's hand-over to the event thread)
//   pub_p50_us, pub_p99_us, pub_max_us  the publisher receiving the line -> client read
//   pub_cpu_us_line_client              event-thread CPU inside TdpTcpServer::Publish per line
//                                       and client
//   thread_cpu_us_line                  event-thread CPU per sensor line, all of it (serial
//                                       event, parse, publish, the event loop)

#include "engine/data_publisher.h"
#include "engine/engine_lock.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_app.h"
#include "tests/support/sandbox.h"
#include "tests/support/tcp_client.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace
{

using namespace vq::test;
using Clock = std::chrono::steady_clock;

constexpr int kLinesPerSecond = 120;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double threadCpuUs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Stands on either side of the TCP publisher in the sensor's list: the first notes when the
// line reached the publishers, the pair measures the thread CPU the publisher spent.
class ProbePublisher : public TDataPublisher
{
public:
    ProbePublisher(TVQ *sensor, std::function<void(const QByteArray &)> onLine)
        : TDataPublisher(sensor, nullptr), m_onLine(std::move(onLine))
    {
    }
    void Publish(const QByteArray &line) override { m_onLine(line); }

private:
    std::function<void(const QByteArray &)> m_onLine;
};

qint64 stampOf(const QByteArray &line)
{
    const qsizetype blank = line.indexOf(' ');
    return blank < 0 ? -1 : line.mid(blank + 1, line.size() - blank - 2).toLongLong();
}

struct PublishTimes {
    std::mutex mutex;
    std::unordered_map<qint64, qint64> reachedNs; // write stamp -> when the publisher got it
    double publisherCpuUs = 0;
    double enteredCpuUs = 0;
};

// Reads every client in its own thread and records each line's latency from the stamp the
// writer put in it ("+21.5C <ns>\r").
class ClientReader
{
public:
    ClientReader(const std::vector<int> &fds, PublishTimes &times)
        : m_epoll(epoll_create1(EPOLL_CLOEXEC)), m_times(times)
    {
        m_buffers.resize(fds.size());
        for (std::size_t i = 0; i < fds.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, fds[i], &ev);
        }
        m_fds = fds;
        m_thread = std::thread([this] { run(); });
    }
    ~ClientReader()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_epoll);
    }

    // End to end, and from the publisher.
    std::pair<std::vector<double>, std::vector<double>> takeLatencies()
    {
        std::lock_guard lock(m_mutex);
        return {std::exchange(m_latenciesUs, {}), std::exchange(m_publishLatenciesUs, {})};
    }

private:
    void run()
    {
        epoll_event events[64];
        char chunk[65536];
        while (!m_stop) {
            const int n = epoll_wait(m_epoll, events, 64, 20);
            for (int e = 0; e < n; ++e) {
                const std::size_t i = events[e].data.u64;
                const ssize_t got = ::recv(m_fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
                if (got <= 0)
                    continue;
                const qint64 arrived = nowNs();
                QByteArray &buffer = m_buffers[i];
                buffer.append(chunk, got);
                qsizetype cr;
                while ((cr = buffer.indexOf('\r')) >= 0) {
                    const qint64 sent = stampOf(buffer.left(cr + 1));
                    buffer.remove(0, cr + 1);
                    if (sent < 0)
                        continue;
                    qint64 reached = -1;
                    {
                        std::lock_guard lock(m_times.mutex);
                        const auto it = m_times.reachedNs.find(sent);
                        if (it != m_times.reachedNs.end())
                            reached = it->second;
                    }
                    std::lock_guard lock(m_mutex);
                    m_latenciesUs.push_back((arrived - sent) / 1e3);
                    if (reached >= 0)
                        m_publishLatenciesUs.push_back((arrived - reached) / 1e3);
                }
            }
        }
    }

    int m_epoll;
    std::vector<int> m_fds;
    std::vector<QByteArray> m_buffers;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<double> m_latenciesUs;
    std::vector<double> m_publishLatenciesUs;
    PublishTimes &m_times;
    std::thread m_thread;
};

void runScenario(benchmark::State &state, int sensorCount, int clientsPerSensor)
{
    ensureCoreApplication();
    Sandbox sandbox;
    ScopedEngineTiming timing;
    std::vector<std::unique_ptr<PtySensor>> sensors;
    QByteArray xml = "<config>";
    for (int i = 0; i < sensorCount; ++i) {
        sensors.push_back(std::make_unique<PtySensor>(sandbox.dosDevices(), i + 1));
        xml += "<VQ comport=\"" + QByteArray::number(i + 1) +
               "\"><DATAPUBLISHER type=\"TCPSERVER\" port=\"0\"/></VQ>";
    }
    xml += "</config>";
    installConfig(sandbox, xml);
    TVQPlatform platform(nullptr);

    PublishTimes times;
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<int> fds;
    for (TVQ *sensor : platform.Sensors()) {
        auto *publisher = sensor->findChild<TdpTcpServer *>();
        // probe, publisher, probe: re-parenting puts the publisher between the two.
        new ProbePublisher(sensor, [&times](const QByteArray &line) {
            const qint64 now = nowNs();
            std::lock_guard lock(times.mutex);
            times.reachedNs[stampOf(line)] = now;
            times.enteredCpuUs = threadCpuUs();
        });
        publisher->setParent(nullptr);
        publisher->setParent(sensor);
        new ProbePublisher(sensor, [&times](const QByteArray &) {
            const double cpu = threadCpuUs();
            std::lock_guard lock(times.mutex);
            times.publisherCpuUs += cpu - times.enteredCpuUs;
        });
        // One at a time: the backlog is small and the server runs in this thread.
        for (int c = 0; c < clientsPerSensor; ++c) {
            clients.push_back(std::make_unique<TcpClient>(publisher->ListeningPort()));
            fds.push_back(clients.back()->fd());
            waitUntil([&] { return publisher->ClientCount() == c + 1; });
        }
    }
    ClientReader reader(fds, times);

    double cpuUs = 0;
    qint64 lines = 0;
    for (auto _ : state) {
        // One second of lines from every sensor, written by a thread of their own.
        std::atomic<qint64> written{0};
        std::thread writer([&] {
            const auto start = Clock::now();
            for (int tick = 0; tick < kLinesPerSecond; ++tick) {
                std::this_thread::sleep_until(
                    start + tick * std::chrono::microseconds(1000000 / kLinesPerSecond));
                for (auto &sensor : sensors) {
                    sensor->write("+21.5C " + QByteArray::number(nowNs()) + '\r');
                    ++written;
                }
            }
        });
        const double cpuBefore = threadCpuUs();
        QEventLoop loop;
        QTimer::singleShot(1000 + 30, &loop, &QEventLoop::quit);
        loop.exec();
        cpuUs += threadCpuUs() - cpuBefore;
        writer.join();
        lines += written;
    }
    waitUntil([] { return false; }, 100);
    auto [endToEnd, fromPublisher] = reader.takeLatencies();
    auto report = [&](const char *prefix, std::vector<double> &values) {
        std::sort(values.begin(), values.end());
        auto at = [&](double q) {
            return values.empty() ? 0.0 : values[std::size_t(q * double(values.size() - 1))];
        };
        const std::string p(prefix);
        state.counters[p + "_p50_us"] = at(0.5);
        state.counters[p + "_p99_us"] = at(0.99);
        state.counters[p + "_max_us"] = values.empty() ? 0.0 : values.back();
    };
    report("e2e", endToEnd);
    report("pub", fromPublisher);
    const double lineClients = double(lines) * clientsPerSensor;
    state.counters["pub_cpu_us_line_client"] =
        lineClients > 0 ? times.publisherCpuUs / lineClients : 0.0;
    state.counters["thread_cpu_us_line"] = lines ? cpuUs / double(lines) : 0.0;
    state.counters["delivered"] = double(endToEnd.size());
    state.counters["expected"] = double(lines * clientsPerSensor);
}

// TdpTcpServer::Publish alone, called in a loop, with the clients read by another thread; and
// the bare system call it cannot do without, for scale.
void BM_PublishCall(benchmark::State &state)
{
    const int clientCount = int(state.range(0));
    ensureCoreApplication();
    Sandbox sandbox;
    ScopedEngineTiming timing;
    PtySensor pty(sandbox.dosDevices(), 1);
    installConfig(sandbox, "<config><VQ comport=\"1\"><DATAPUBLISHER type=\"TCPSERVER\" "
                           "port=\"0\"/></VQ></config>");
    TVQPlatform platform(nullptr);
    auto *publisher = platform.Sensors().at(0)->findChild<TdpTcpServer *>();
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<int> fds;
    for (int c = 0; c < clientCount; ++c) {
        clients.push_back(std::make_unique<TcpClient>(publisher->ListeningPort()));
        fds.push_back(clients.back()->fd());
        waitUntil([&] { return publisher->ClientCount() == c + 1; });
    }
    PublishTimes times;
    ClientReader reader(fds, times);
    const QByteArray line = "+21.5C 1234567890123\r";
    const double before = threadCpuUs();
    qint64 n = 0;
    for (auto _ : state) {
        vq::EngineLocker lock;
        publisher->Publish(line);
        if (++n % 64 == 0)
            QCoreApplication::processEvents(); // let the sockets flush what waits
    }
    state.counters["cpu_us_line_client"] = (threadCpuUs() - before) / double(n) / clientCount;
}
BENCHMARK(BM_PublishCall)->Arg(1)->Arg(10);

void BM_RawSend(benchmark::State &state)
{
    ensureCoreApplication();
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    TcpClient client(server.serverPort());
    waitUntil([&] { return server.hasPendingConnections(); });
    std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
    PublishTimes times;
    ClientReader reader({client.fd()}, times);
    const QByteArray line = "+21.5C 1234567890123\r";
    for (auto _ : state)
        ::send(int(socket->socketDescriptor()), line.constData(), size_t(line.size()),
               MSG_DONTWAIT | MSG_NOSIGNAL);
}
BENCHMARK(BM_RawSend);

void BM_OneSensorNoClient(benchmark::State &state)
{
    runScenario(state, 1, 0);
}
void BM_OneSensorOneClient(benchmark::State &state)
{
    runScenario(state, 1, 1);
}
void BM_OneSensorTenClients(benchmark::State &state)
{
    runScenario(state, 1, 10);
}
void BM_SixteenSensorsTwoClients(benchmark::State &state)
{
    runScenario(state, 16, 2);
}

BENCHMARK(BM_OneSensorNoClient)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneSensorOneClient)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneSensorTenClients)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SixteenSensorsTwoClients)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
