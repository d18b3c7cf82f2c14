// Lock files and the registry store's lock: modes whatever the umask, no link followed, no wait
// without end, and no lock a reader can hold.
#include "platform/exceptions.h"
#include "platform/registry_store.h"
#include "platform/safe_files.h"
#include "tests/support/other_user.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_files.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace vq;
using namespace vq::test;
using namespace std::chrono_literals;

namespace
{

const QString kKey = QStringLiteral("SOFTWARE\\Korvale\\VQservice");

class SafeFilesTest : public SandboxTest
{
protected:
    QString registryLock() const { return RegistryStore::filePath() + QStringLiteral(".lock"); }
};

TEST_F(SafeFilesTest, LockFilesAndTheirDirectoryGetFixedModesWhateverTheUmask)
{
    const ScopedUmask umask(0);
    ASSERT_TRUE(QDir(sandbox->registryRoot()).removeRecursively());
    RegistryStore::writeValue(kKey, QStringLiteral("config"), RegValue::string("/etc/vq.xml"));
    EXPECT_EQ(fileMode(sandbox->registryRoot()), 0755);
    EXPECT_EQ(fileMode(registryLock()), 0600);

    // One an older version left open to everyone is closed to them.
    const QString old = sandbox->filePath(QStringLiteral("old.lock"));
    QFile(old).open(QIODevice::WriteOnly);
    QFile::setPermissions(old, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                                   QFile::WriteOther | QFile::ReadGroup);
    EXPECT_TRUE(LockFile(old, 1s).ok());
    EXPECT_EQ(fileMode(old), 0600);
}

TEST_F(SafeFilesTest, LinkAtALockPathIsNotFollowed)
{
    const QString planted = sandbox->filePath(QStringLiteral("planted"));
    ASSERT_TRUE(QFile::link(planted, registryLock()));
    try {
        RegistryStore::writeValue(kKey, QStringLiteral("config"), RegValue::string("x"));
        ADD_FAILURE() << "the store wrote through a lock file it did not own";
    } catch (const RegistryError &e) {
        EXPECT_TRUE(e.message().contains(registryLock())) << e.what();
        EXPECT_TRUE(e.message().contains(QStringLiteral("symbolic link"))) << e.what();
    }
    EXPECT_FALSE(QFile::exists(planted));
    EXPECT_FALSE(RegistryStore::readValue(kKey, QStringLiteral("config")));
}

// A descriptor for reading takes no write lock, and flock() does not meet the store's lock.
TEST_F(SafeFilesTest, ReaderOfTheLockFileHoldsUpNoWriter)
{
    RegistryStore::writeValue(kKey, QStringLiteral("config"), RegValue::string("first"));
    const int reader = ::open(QFile::encodeName(registryLock()).constData(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);
    auto write = std::async(std::launch::async, [] {
        RegistryStore::writeValue(kKey, QStringLiteral("config"), RegValue::string("second"));
    });
    const bool finished = write.wait_for(10s) == std::future_status::ready;
    ::close(reader); // lets a writer that waited for it finish
    write.get();
    EXPECT_TRUE(finished) << "the writer waited for a reader's flock";
    EXPECT_EQ(RegistryStore::readValue(kKey, QStringLiteral("config"))->text, "second");
}

TEST_F(SafeFilesTest, WaitForAHeldLockEndsWithAClearError)
{
    const QString path = sandbox->filePath(QStringLiteral("held.lock"));
    auto holder = std::make_unique<LockFile>(path, 1s);
    ASSERT_TRUE(holder->ok());
    // Another thread is another waiter: the lock belongs to the open file, not the process.
    std::thread([&] {
        const LockFile waiter(path, 300ms);
        EXPECT_FALSE(waiter.ok());
        EXPECT_EQ(waiter.error(), ETIMEDOUT);
        EXPECT_EQ(waiter.errorText(),
                  QStringLiteral("Cannot lock %1: another holder has kept it for 0.3 s").arg(path));
    }).join();
    holder.reset();
    EXPECT_TRUE(LockFile(path, 300ms).ok());
}

// Links on the way are followed as the system would follow them, relative ones from their own
// folder, as long as each is the caller's or root's; another user's link is named in the refusal.
TEST_F(SafeFilesTest, ResolveOwnLinksFollowsOnlyTheCallersLinks)
{
    const QString s = sandbox->filePath("links");
    ASSERT_TRUE(QDir().mkpath(s + "/real"));
    ASSERT_TRUE(QFile(s + "/real/f").open(QIODevice::WriteOnly));
    const std::pair<const char *, QString> links[] = {
        {"rel", "real"},    {"real/up", "../real"}, {"abs", s + "/real"}, {"c1", "c2"},
        {"c2", "rel/./up"}, {"dangle", "none/x"},   {"loop", "loop"},
    };
    for (const auto &[name, target] : links)
        ASSERT_TRUE(QFile::link(target, s + u'/' + QLatin1String(name))) << name;

    struct Case {
        const char *path;
        const char *resolved; // nullptr: refused with the error
        int error;
    };
    const Case cases[] = {
        {"rel/f", "real/f", 0},
        {"real/up/up/f", "real/f", 0},
        {"abs/f", "real/f", 0},
        {"c1/f", "real/f", 0},
        {"real/up/../real/./f", "real/f", 0}, // ".." of the folder the link resolved to
        {"c1/../real/f", "real/f", 0},
        {"dangle", "none/x", 0},
        {"rel/new/deeper", "real/new/deeper", 0},
        {"loop/f", nullptr, ELOOP},
        {"none/../real/f", nullptr, ENOENT},
        {"real/f/g", nullptr, ENOTDIR},
    };
    for (const Case &c : cases) {
        errno = 0;
        const std::optional<QString> resolved = resolveOwnLinks(s + u'/' + QLatin1String(c.path));
        if (c.resolved) {
            EXPECT_EQ(resolved, s + u'/' + QLatin1String(c.resolved)) << c.path;
        } else {
            EXPECT_EQ(resolved, std::nullopt) << c.path;
            EXPECT_EQ(errno, c.error) << c.path;
        }
    }

    QString reason;
    const std::optional<OtherUser> other = unprivilegedUser(&reason);
    if (!other)
        GTEST_SKIP() << reason.toStdString();
    ASSERT_EQ(::lchown(QFile::encodeName(s + "/c2").constData(), other->uid, other->gid), 0);
    QString refused;
    EXPECT_EQ(resolveOwnLinks(s + "/c1/f", &refused), std::nullopt);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(refused, s + "/c2");
    EXPECT_EQ(resolveOwnLinks(s + "/real/up/f"), s + "/real/f"); // the caller's links still work
}

// What is done after the walk goes to the folder that was walked: its name moved away and a link
// put in its place (one of the caller's own, which a walk would follow) change nothing.
TEST_F(SafeFilesTest, WalkedFolderIsUsedWhateverBecomesOfItsName)
{
    const QString s = sandbox->filePath("walk");
    ASSERT_TRUE(QDir().mkpath(s + "/a/b"));
    ASSERT_TRUE(QDir().mkpath(s + "/elsewhere"));
    const std::optional<WalkedPath> walk = walkPath(s + "/a/b/f");
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->name, "f");
    EXPECT_EQ(walk->resolved, s + "/a/b/f");
    EXPECT_FALSE(walk->exists);

    ASSERT_TRUE(QDir().rename(s + "/a/b", s + "/a/moved"));
    ASSERT_TRUE(QFile::link(s + "/elsewhere", s + "/a/b"));
    struct stat st;
    const FdCloser file(openInFolder(*walk, O_WRONLY | O_CREAT | O_APPEND, 0600, &st, nullptr));
    ASSERT_GE(file.fd, 0);
    ASSERT_TRUE(writeAll(file.fd, "x"));
    EXPECT_EQ(fileBytes(s + "/a/moved/f"), "x");
    EXPECT_FALSE(QFile::exists(s + "/elsewhere/f"));
}

void touch(const QString &path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("half a file");
}

// Only what a killed write of the target left is removed: its own names, old, a regular file of
// the caller with no other link. A write in progress, a link, a file of another user or linked
// elsewhere, and names of other patterns stay.
TEST_F(SafeFilesTest, StaleTemporariesOfAKilledWriteAreRemoved)
{
    const QString target = sandbox->filePath(QStringLiteral("status.txt"));
    touch(target);
    const auto file = [&](const char *suffix) { return target + QLatin1String(suffix); };
    const QStringList stale = {file(".tmp-Ab3xZ9"), file(".tmp-000000")};
    QStringList kept = {file(".tmp-Fresh1"),
                        file(".tmp-L1nk00"),
                        file(".tmp-Hard01"),
                        file(".tmp-Abc12"),
                        file(".tmp-Abc1234"),
                        file(".tmp-Ab-x_9"),
                        file(".lock"),
                        file(".backup"), // a name of the older writers: could be anyone's
                        file(".Ab3xZ9"),
                        sandbox->filePath(QStringLiteral("other.txt.tmp-Ab3xZ9")),
                        target};
    for (const QString &path : stale + kept) {
        if (path != file(".tmp-L1nk00"))
            touch(path);
    }
    ASSERT_TRUE(QFile::link(target, file(".tmp-L1nk00")));
    ASSERT_EQ(::link(QFile::encodeName(file(".tmp-Hard01")).constData(),
                     QFile::encodeName(sandbox->filePath(QStringLiteral("hard"))).constData()),
              0);
    QString reason;
    if (const auto nobody = unprivilegedUser(&reason)) {
        touch(file(".tmp-N0body"));
        ASSERT_EQ(
            ::chown(QFile::encodeName(file(".tmp-N0body")).constData(), nobody->uid, nobody->gid),
            0);
        kept.append(file(".tmp-N0body"));
    }
    for (const QString &path : stale + kept) {
        if (path != file(".tmp-Fresh1")) {
            ASSERT_TRUE(setTimesAnHourBack(path));
        }
    }

    EXPECT_EQ(removeStaleTemporaries(target, std::chrono::minutes(5)), stale.size());
    for (const QString &path : stale)
        EXPECT_FALSE(QFile::exists(path)) << qPrintable(path);
    for (const QString &path : kept)
        EXPECT_EQ(fileType(path) != 0, true) << qPrintable(path);

    // The atomic writer clears its own before it writes.
    touch(file(".tmp-Qw3rty"));
    ASSERT_TRUE(setTimesAnHourBack(file(".tmp-Qw3rty")));
    ASSERT_TRUE(writeFileAtomically(target, "new", 0644));
    EXPECT_FALSE(QFile::exists(file(".tmp-Qw3rty")));
    EXPECT_TRUE(QFile::exists(file(".tmp-Fresh1")));
}

} // namespace
