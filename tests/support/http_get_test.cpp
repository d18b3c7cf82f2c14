#include "support/http_get.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <atomic>
#include <future>

using namespace vq;

namespace
{

class GetUrlTextTest : public test::SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_TRUE(http.isRunning());
    }
    void TearDown() override
    {
        InternetConnectTimeout = -1;
        InternetSendTimeout = -1;
        InternetReceiveTimeout = -1;
        InternetTotalTimeout = -1;
        SandboxTest::TearDown();
    }

    test::HttpServer http;
};

TEST_F(GetUrlTextTest, StatusDecidesBetweenBodyAndStatusText)
{
    struct Case {
        const char *path;
        QByteArray expected;
    };
    const Case cases[] = {
        {"/ok", "OK"},
        {"/found", "found"},                          // a 302 with nothing to follow: its body
        {"/redirect?to=/text%3Fbody%3Dhere", "here"}, // followed
        {"/notfound", "Status:404"},
        {"/error", "Status:500"},
        {"/status/204", "Status:204"},
        {"/empty", ""},
        {"/agent", "ZaroZIR:/1.0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetUrlText(http.url(c.path)), c.expected) << c.path;
}

TEST_F(GetUrlTextTest, KeepsEveryByteOfLongAndBinaryBodies)
{
    const QByteArray big = GetUrlText(http.url("/big?size=100000"));
    ASSERT_EQ(big.size(), 100000);
    EXPECT_TRUE(big.startsWith("0123456789") && big.endsWith("89"));
    EXPECT_EQ(GetUrlText(http.url("/big?size=4096")).size(), 4096);
    const QByteArray nul = GetUrlText(http.url("/nul"));
    EXPECT_EQ(nul, QByteArray("abc\0def", 7) + QByteArray(5000, 'x') + QByteArray("\0end", 4));
}

TEST_F(GetUrlTextTest, SchemePrefixOnlyWhenTheUrlHasNone)
{
    EXPECT_EQ(GetUrlText(http.hostAndPath("/ok")), "OK");
    EXPECT_EQ(GetUrlText("HTTP://" + http.hostAndPath("/ok")), "OK");
    EXPECT_EQ(GetUrlText("hTtP://" + http.hostAndPath("/ok")), "OK");
    // "http://" in the query only: the URL still gets its own scheme.
    EXPECT_EQ(GetUrlText(http.hostAndPath("/echo?u=http://x/y")), "/echo?u=http://x/y");
    ASSERT_TRUE(http.waitForRequests(4));
    EXPECT_EQ(http.requests().last(), "GET /echo?u=http://x/y HTTP/1.1");
}

TEST_F(GetUrlTextTest, UnreachableOrRefusedGivesEmpty)
{
    // A port that was free a moment ago: nothing listens there.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 closed = probe.serverPort();
    probe.close();
    EXPECT_EQ(GetUrlText(QString("https://127.0.0.1:%1/ok").arg(closed)), "");
    EXPECT_EQ(GetUrlText(QString("http://127.0.0.1:%1/ok").arg(closed)), "");
    // https to a plain-HTTP server: no status can be read.
    EXPECT_EQ(GetUrlText("https://" + http.hostAndPath("/ok")), "");
    // Other schemes are not fetched at all.
    EXPECT_EQ(GetUrlText("file:///etc/hostname"), "");
    EXPECT_EQ(GetUrlText("!chyba prevodu!"), "");
}

TEST_F(GetUrlTextTest, SilentServerIsCutByTheReceiveTimeout)
{
    InternetReceiveTimeout = 1000;
    EXPECT_EQ(GetUrlText(http.url("/hang")), "");
}

// A body beyond the bound is cut there and not read further.
TEST_F(GetUrlTextTest, LongBodyIsCutAtItsBound)
{
    const UrlText whole = FetchUrlText(http.url("/big?size=1048576"));
    EXPECT_EQ(whole.text.size(), MaxUrlTextBytes);
    EXPECT_FALSE(whole.cut);
    const UrlText cut = FetchUrlText(http.url("/big?size=3000000"));
    EXPECT_EQ(cut.text.size(), MaxUrlTextBytes);
    EXPECT_TRUE(cut.text.startsWith("0123456789"));
    EXPECT_TRUE(cut.cut);
}

// A server that sends a byte now and then never trips the stall limit; the overall one ends it.
TEST_F(GetUrlTextTest, TrickleIsCutByTheOverallLimit)
{
    InternetTotalTimeout = 1500;
    QElapsedTimer timer;
    timer.start();
    const QByteArray text = GetUrlText(http.url("/trickle"));
    EXPECT_LT(timer.elapsed(), 30000); // the whole body would take 200 s
    EXPECT_LT(text.size(), 1000);
}

TEST_F(GetUrlTextTest, CancelEndsTheRequest)
{
    std::atomic<bool> cancelled{false};
    QElapsedTimer timer;
    timer.start();
    auto reply =
        std::async(std::launch::async, [&] { return FetchUrlText(http.url("/hang"), &cancelled); });
    ASSERT_TRUE(http.waitForRequests(1));
    cancelled = true;
    EXPECT_EQ(reply.get().text, "");
    EXPECT_LT(timer.elapsed(), 30000); // the stall limit alone would take a minute
}

TEST_F(GetUrlTextTest, ParallelCallsFromSeveralThreads)
{
    std::vector<std::future<QByteArray>> results;
    for (int i = 0; i < 8; ++i) {
        results.push_back(std::async(std::launch::async, [this, i] {
            return GetUrlText(http.url(QString("/echo/%1").arg(i)));
        }));
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(results[i].get(), QString("/echo/%1").arg(i).toUtf8());
}

} // namespace
