// A sensor on a pseudo-terminal with one saver of each format and a poster, run by the engine's
// own tick thread through a few shortened periods.

#include "engine/engine_lock.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/interval_fixture.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/wait.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace vq;
using namespace vq::test;

namespace
{

// The exact declaration, with CRLF, that every saved XML file starts with.
const QByteArray Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// There are four grid points, 14:04 to 14:07. The first three carry a value and the last falls
// after the sensor has gone silent, so every output records three values and one error.
TEST(IntervalEngine, SaversAndPosterRunOnTheirGrid)
{
    Sandbox sandbox;
    ScopedLocale locale;
    HttpServer http;
    ASSERT_TRUE(http.isRunning());
    // t0 is 14:04:00 on 5 January 2024. The fake clock drives the engine's own tick thread.
    const TDateTime t0 = at(2024, 1, 5, 14, 4, 0);
    FakeClock clock(t0, ScopedEngineTiming::fast(200, 100));
    // Pseudo-terminal for COM 5, the port the configuration names.
    PtySensor pty(sandbox.dosDevices(), 5);
    const QString dir = sandbox.filePath("data") + u'/';
    QDir().mkpath(dir);

    const QByteArray d = dir.toUtf8();
    // One item of each kind, all with interval 1 minute: default XML, xmlwa, TXT, TXTX with the
    // CDATA template "%VALUE%;", and a poster whose URL carries the value and the time.
    const QByteArray xml = "<root><VQ comport=\"5\" caption=\"Hall\">"
                           "<SAVE interval=\"1\" directory=\"" +
                           d +
                           "\"/>"
                           "<save interval=\"1\" type=\"xmlwa\" filename=\"wa\" directory=\"" +
                           d +
                           "\"/>"
                           "<SAVE interval=\"1\" type=\"TXT\" directory=\"" +
                           d +
                           "\"/>"
                           "<SAVE interval=\"1\" type=\"TXTX\" filename=\"x\" directory=\"" +
                           d +
                           "\">"
                           "<![CDATA[%VALUE%;]]></SAVE>"
                           "<HTMLPOST interval=\"1\"><![CDATA[" +
                           http.url("/echo?v=%VALUE%&t=%DATETIME(hh:nn)%").toUtf8() +
                           "]]></HTMLPOST>"
                           "</VQ></root>";
    OneSensorEngine engine(sandbox, xml);
    RecordingPublisher *published = nullptr;
    {
        EngineLocker lock;
        published = new RecordingPublisher(engine.sensor());
    }
    auto connected = [&] {
        EngineLocker lock;
        return engine.sensor()->IsConnected();
    };

    // The nullptr entry marks the fourth pass, which writes no line and waits for the disconnect
    // instead.
    const char *lines[] = {"+22.5C", "+23.5C", "+24.5C", nullptr};
    for (int k = 0; k < 4; ++k) {
        if (lines[k]) {
            pty.writeLine(lines[k]);
            ASSERT_TRUE(waitUntil([&] {
                EngineLocker lock;
                return published->lines.size() == k + 1;
            }));
            ASSERT_TRUE(connected());
        } else {
            ASSERT_TRUE(waitUntil([&] { return !connected(); })); // silent for 20 ticks
        }
        // TDateTime counts days, so seconds are divided by 86400. For k = 0 the clock reaches
        // 14:04:15 and for k = 3 it reaches 14:07:15. Each move passes one more grid point, so one
        // more request is expected each time.
        clock.set(t0 + (15 + 60 * k) / 86400.0);
        ASSERT_TRUE(http.waitForRequests(k + 1)) << k;
    }
    // 3.5/1440 days past t0 is 14:07:30, after the last grid point and before 14:08:15. The 500 ms
    // spin shows that no fifth run happens.
    clock.set(t0 + 3.5 / 1440.0); // between two grid points: nothing more
    spin(500);

    // The value is formatted as " 22.5" with a leading blank, which goes out as %20. The
    // disconnected sensor gives "Err".
    EXPECT_EQ(
        http.requests(),
        (QStringList{"GET /echo?v=%2022.5&t=14:04 HTTP/1.1", "GET /echo?v=%2023.5&t=14:05 HTTP/1.1",
                     "GET /echo?v=%2024.5&t=14:06 HTTP/1.1", "GET /echo?v=Err&t=14:07 HTTP/1.1"}));
    EXPECT_EQ(fileBytes(dir + "20240105Hall.xml"),
              Declaration + "<VQ caption=\"Hall\" date=\"5.1.2024\">"
                            "<data time=\"14:04\" value=\"22.5\"></data>"
                            "<data time=\"14:05\" value=\"23.5\"></data>"
                            "<data time=\"14:06\" value=\"24.5\"></data>"
                            "<data time=\"14:07\" error=\"VQ not connected\"></data></VQ>\r\n");
    EXPECT_EQ(fileBytes(dir + "wa.xml"),
              Declaration + "<VQ><caption>Hall</caption><date>5.1.2024</date>"
                            "<data><time>14:04</time><value>22.5</value></data>"
                            "<data><time>14:05</time><value>23.5</value></data>"
                            "<data><time>14:06</time><value>24.5</value></data>"
                            "<data><time>14:07</time><error>VQ not connected</error></data>"
                            "</VQ>\r\n");
    // TXT lines carry the clock time with seconds, such as 14:04:15. The error entry has no time.
    EXPECT_EQ(fileBytes(dir + "20240105Hall.txt"), "5.1.2024 14:04:15\t 22.5\r\n"
                                                   "5.1.2024 14:05:15\t 23.5\r\n"
                                                   "5.1.2024 14:06:15\t 24.5\r\n"
                                                   "VQ not connected\r\n");
    // TXTX appends each expanded template without a line end.
    EXPECT_EQ(fileBytes(dir + "x.txt"), " 22.5; 23.5; 24.5;Err;");
}

} // namespace
