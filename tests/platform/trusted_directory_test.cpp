// The folders that hold root's files: the folder and every folder above it must be root's or the
// caller's and writable by nobody else, so no other user can swap in a folder or a link.
#include "platform/safe_files.h"
#include "tests/support/other_user.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vq;
using namespace vq::test;

namespace
{

// A scratch tree of root's, where a folder or link can be handed to another user.
class Tree
{
public:
    // Sets the scratch root to 0755 so the folder every case builds on has a known mode that is
    // not writable by others.
    explicit Tree(const OtherUser &user) : m_user(user)
    {
        ::chmod(QFile::encodeName(m_root.path()).constData(), 0755);
    }

    QString path(const char *name) const { return m_root.filePath(QString::fromLatin1(name)); }
    // mkpath makes any missing folders with default modes, but the chmod sets the mode only on the
    // last folder named, so a parent's mode must be set by its own call.
    void makeDir(const char *name, mode_t mode) const
    {
        QDir().mkpath(path(name));
        ::chmod(QFile::encodeName(path(name)).constData(), mode);
    }
    // lchown changes the named entry itself and does not follow a link, so giving away a link
    // hands over only the link, not its target.
    void giveAway(const char *name) const
    {
        ::lchown(QFile::encodeName(path(name)).constData(), m_user.uid, m_user.gid);
    }
    // Both paths are absolute within the tree, so the link's target does not depend on where the
    // link sits.
    void link(const char *target, const char *name) const { QFile::link(path(target), path(name)); }

private:
    QTemporaryDir m_root;
    OtherUser m_user;
};

class TrustedDirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString reason;
        // When no unprivileged user can be found, every test here is skipped with the reason
        // given.
        user = unprivilegedUser(&reason);
        if (!user)
            GTEST_SKIP() << qPrintable(reason);
    }

    std::optional<OtherUser> user;
};

TEST_F(TrustedDirectoryTest, FolderAndEveryFolderAboveItMustBeOurs)
{
    struct Case {
        const char *what;
        std::function<void(const Tree &)> arrange;
        // Path to check, relative to the tree's root.
        const char *dir;
        const char *reason; // empty: trusted
    };
    const Case cases[] = {
        {"our own 0755 folder", [](auto &t) { t.makeDir("a/b", 0755); }, "a/b", ""},
        {"below root's sticky folder open to all",
         [](auto &t) {
             // Root's sticky folder open to all, like a shared temporary folder, is accepted as a
             // parent of our own folder.
             t.makeDir("tmp", 01777);
             t.makeDir("tmp/b", 0700);
         },
         "tmp/b", ""},
        {"through root's own link",
         [](auto &t) {
             t.makeDir("real/b", 0755);
             t.link("real", "via");
         },
         "via/b", ""},
        {"another user's",
         [](auto &t) {
             t.makeDir("a", 0755);
             t.giveAway("a");
         },
         "a", "belongs to user"},
        {"group may write", [](auto &t) { t.makeDir("a", 0775); }, "a", "others may write to it"},
        {"a link",
         [](auto &t) {
             t.makeDir("real", 0755);
             // The checked folder itself being a link is refused, unlike a link higher up the
             // path.
             t.link("real", "a");
         },
         "a", "not a directory"},
        {"a parent others may write to",
         [](auto &t) {
             t.makeDir("open/b", 0755);
             // Runs after open/b exists, so mkpath does nothing here and only the chmod to 0777
             // takes effect.
             t.makeDir("open", 0777);
         },
         "open/b", "others may write to the folder"},
        {"a sticky parent of another user",
         [](auto &t) {
             // Sticky is not enough once the owner is another user.
             t.makeDir("theirs", 01777);
             t.makeDir("theirs/b", 0755);
             t.giveAway("theirs");
         },
         "theirs/b", "belongs to user"},
        {"a parent of another user",
         [](auto &t) {
             t.makeDir("theirs/b", 0755);
             t.giveAway("theirs");
         },
         "theirs/b", "belongs to user"},
        {"through another user's link",
         [](auto &t) {
             t.makeDir("real/b", 0755);
             t.link("real", "via");
             t.giveAway("via");
         },
         "via/b", "the link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each case, so no case sees folders or owners left by another.
        const Tree tree(*user);
        c.arrange(tree);
        // Only a substring of the reason is matched, so the text may carry more detail such as the
        // path.
        const QString reason = untrustedDirectoryReason(tree.path(c.dir));
        if (*c.reason == 0)
            EXPECT_TRUE(reason.isEmpty()) << qPrintable(reason);
        else
            EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << qPrintable(reason);
    }
}

TEST_F(TrustedDirectoryTest, MissingFolderIsMadeOnlyBelowTrustedOnes)
{
    const Tree tree(*user);
    // A zero umask lets the requested 0755 reach disk unchanged, so the mode checks below test the
    // code and not the process umask.
    const ScopedUmask umask(0);
    EXPECT_EQ(prepareTrustedDirectory(tree.path("new/run"), 0755), QString());
    // The missing parent folder is made with the same mode as the folder asked for.
    EXPECT_EQ(fileMode(tree.path("new")), 0755);
    EXPECT_EQ(fileMode(tree.path("new/run")), 0755);

    tree.makeDir("theirs", 0755);
    tree.giveAway("theirs");
    bool refused = false;
    const QString reason = prepareTrustedDirectory(tree.path("theirs/run"), 0755, &refused);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(reason.contains(QLatin1String("belongs to user"))) << qPrintable(reason);
    // A refused request must not leave the folder created under the untrusted parent.
    EXPECT_FALSE(QFile::exists(tree.path("theirs/run")));
}

} // namespace
