// The setup tool's window: its controls, pages and tree, the service page against the real
// VQservice (and a fake one that stays pending), install, find, edit, OK and close.
#include "platform/program_start.h"
#include "platform/registry_store.h"
#include "setup/main_dialog.h"
#include "support/utils.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/full_disk.h"
#include "tests/support/qt_print.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

using namespace vq;
using namespace vq::test;

namespace
{

// The registry key under which the dialog reads and writes its "config" value; several tests check
// that this key is still absent after Find, Edit or Close.
const QString kKey = QStringLiteral("SOFTWARE\\Korvale\\VQservice");
// Must match Label7's text exactly, because the controls test compares the whole string, so any
// change to the dialog's hint wording has to be made here too.
const QString kHint = QStringLiteral(
    "Pokus o zjištění stavu služby byl neůspěšný.Zřejmě není služba v systému nainstalována. "
    "Pokuste se nejdříve nainstalovat tuto službu tlačítkem \"Instalovat službu\"!");

// Label4, hint shown, install shown, install enabled, start enabled, stop enabled.
struct Page {
    QString state;
    bool hint, install, installEnabled, start, stop;
    // The defaulted equality compares all six fields, so one EXPECT_EQ on a Page fails on any
    // single mismatch, and PrintTo then shows every field side by side.
    bool operator==(const Page &) const = default;
};

// Gives GoogleTest a readable form for a Page in failure output; it is found by argument-dependent
// lookup because it sits in the same namespace as Page; flags print as 0 or 1.
void PrintTo(const Page &p, std::ostream *os)
{
    *os << '"' << p.state.toStdString() << "\" hint " << p.hint << " install " << p.install << '/'
        << p.installEnabled << " start " << p.start << " stop " << p.stop;
}

// Builds a fresh TfMain for each test and replaces its error box, file dialog runner and program
// starter with recorders, so no modal window opens and no process starts unless a test swaps the
// starter for one that really runs programs.
class DialogTest : public SetupTest
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so whatever it prepares is in place when TfMain's constructor
        // runs.
        SetupTest::SetUp();
        dialog = std::make_unique<TfMain>();
        // Every text the dialog would show in an error box is appended here instead, so tests can
        // compare the messages exactly and count them.
        dialog->setErrorBox([this](const QString &text) { errors << text; });
        // The runner records which dialog was used, the folder it opened in and its preselected
        // file, then hands back dialogAnswer, where an empty optional stands for Cancel.
        dialog->setFileDialogRunner([this](QFileDialog &d) -> std::optional<QString> {
            dialogs << &d;
            dialogFolders << d.directory().absolutePath();
            // value(0) yields an empty string when nothing is selected, which keeps this list
            // aligned with dialogs and dialogFolders.
            dialogNames << d.selectedFiles().value(0);
            return dialogAnswer;
        });
        // Records the program and its arguments as one list and reports success without running
        // anything.
        dialog->setProgramStarter([this](const QString &program, const QStringList &args) {
            started << (QStringList{program} + args);
            return true;
        });
        // Ticks are driven by hand so a page cannot change under a test.
        dialog->Timer1->stop();
    }

    void TearDown() override
    {
        // The dialog is released before the base TearDown, reversing the order of SetUp.
        dialog.reset();
        SetupTest::TearDown();
    }

    // The page in front: the one raised last among its siblings.
    QGroupBox *frontPage() const
    {
        // children() lists siblings in stacking order, and raise() moves a widget to the end of
        // that list, so the last QGroupBox found is the topmost page.
        QGroupBox *front = nullptr;
        for (QObject *child : dialog->children())
            if (auto *box = qobject_cast<QGroupBox *>(child))
                front = box;
        return front;
    }

    void choose(const QString &itemText)
    {
        // With MatchExactly and no MatchRecursive flag, findItems searches only top-level items,
        // so choose() cannot reach the two child items.
        const auto items = dialog->TreeView1->findItems(itemText, Qt::MatchExactly);
        // ASSERT inside a void helper returns only from choose itself; the failure is recorded,
        // but the calling test goes on.
        ASSERT_EQ(items.size(), 1);
        // Changing the current item triggers the dialog's page switch just as a user click would.
        dialog->TreeView1->setCurrentItem(items.first());
    }

    Page page() const
    {
        // isVisibleTo(dialog) judges visibility relative to the dialog, so the hint and install
        // flags read correctly even when the dialog was never shown.
        return {dialog->Label4->text(),
                dialog->Label7->isVisibleTo(dialog.get()),
                dialog->bInstallService->isVisibleTo(dialog.get()),
                dialog->bInstallService->isEnabled(),
                dialog->bServeceStart->isEnabled(),
                dialog->bServiceStop->isEnabled()};
    }

    std::unique_ptr<TfMain> dialog;
    QStringList errors;
    QList<QFileDialog *> dialogs;
    QStringList dialogFolders;
    QStringList dialogNames;
    // Starts empty, so every file dialog counts as cancelled until a test sets an answer.
    std::optional<QString> dialogAnswer;
    // Each entry holds the program first, followed by its arguments.
    QList<QStringList> started;
};

// No service found: error state, hint and an enabled install button, with start and stop both
// disabled.
const Page kNotInstalled{QStringLiteral("Chyba"), true, true, true, false, false};
// Stopped: only start is enabled, and the hint and install button are hidden.
const Page kStopped{QStringLiteral("Zastaveno"), false, false, false, true, false};
const Page kRunning{QStringLiteral("Spuštěno"), false, false, false, false, true};
// Start pending: neither start nor stop can be clicked.
const Page kStarting{QStringLiteral("Probíhá spouštění"), false, false, false, false, false};

} // namespace

TEST_F(DialogTest, ControlsHaveTheirNamesTextsAndPlaces)
{
    struct Control {
        const char *name;
        const char *parent;
        // A zero-width place marks a label, whose size follows its text, so only its top-left
        // corner is compared.
        QRect place;
        // A null text skips the text check, while an empty string still requires the control's
        // text to be empty.
        const char *text;
    };
    // Labels size themselves to their texts, so only their corner is fixed.
    const Control controls[] = {
        {"TreeView1", "fMain", {8, 8, 161, 201}, nullptr},
        {"gbVQsensor", "fMain", {176, 8, 313, 201}, "Konfigurace čidel:"},
        {"Label2", "gbVQsensor", {16, 24, 0, 0}, "Label2"},
        {"Label8", "gbVQsensor", {16, 48, 0, 0}, "Label8"},
        {"Label9", "gbVQsensor", {16, 72, 0, 0}, "Label9"},
        {"Button1", "gbVQsensor", {64, 160, 75, 25}, "Přidat"},
        {"Button2", "gbVQsensor", {144, 160, 75, 25}, "Odebrat"},
        {"Button3", "gbVQsensor", {224, 160, 75, 25}, "Vlastnosti"},
        {"ComboBox1", "gbVQsensor", {88, 24, 145, 21}, "ComboBox1"},
        {"gbService", "fMain", {176, 8, 313, 201}, "Služba:"},
        {"Label3", "gbService", {16, 24, 0, 0}, "Stav služby:"},
        {"Label4", "gbService", {80, 24, 0, 0}, "---"},
        {"Label7", "gbService", {16, 56, 268, 39}, nullptr},
        {"bServeceStart", "gbService", {144, 19, 75, 25}, "Spustit"},
        {"bServiceStop", "gbService", {224, 19, 75, 25}, "Zastavit"},
        {"bInstallService", "gbService", {144, 104, 153, 25}, "Instalovat službu"},
        {"gbEmail", "fMain", {176, 8, 313, 201}, "Poštovní klient:"},
        {"Label5", "gbEmail", {16, 24, 0, 0}, "SMTP server:"},
        {"Label6", "gbEmail", {16, 48, 0, 0}, "Návratová adresa odesilatele:"},
        {"eSMTPserver", "gbEmail", {168, 20, 129, 21}, ""},
        {"eReturnedEmail", "gbEmail", {168, 44, 129, 21}, ""},
        {"gbConfiguration", "fMain", {176, 8, 313, 201}, "Konfigurační soubor:"},
        {"Label1", "gbConfiguration", {16, 24, 0, 0}, "Umístění:"},
        {"eCfgPath", "gbConfiguration", {72, 21, 225, 21}, ""},
        {"Button6", "gbConfiguration", {224, 51, 75, 25}, "Najít"},
        {"Button4", "gbConfiguration", {224, 168, 75, 25}, "Editovat"},
        {"Bevel1", "fMain", {8, 192, 481, 25}, nullptr},
        {"Button7", "fMain", {320, 224, 75, 25}, "Zavřít"},
        {"Button8", "fMain", {400, 224, 75, 25}, "OK"},
    };
    EXPECT_EQ(dialog->objectName(), QStringLiteral("fMain"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("VQ service configuration"));
    EXPECT_EQ(dialog->size(), QSize(495, 254));
    // Equal minimum and maximum sizes fix the window's size so it cannot be resized.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_FALSE(dialog->windowFlags() &
                 (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    for (const Control &c : controls) {
        SCOPED_TRACE(c.name);
        // findChild searches recursively, so controls nested inside the page group boxes are found
        // by name alone.
        auto *w = dialog->findChild<QWidget *>(QLatin1String(c.name));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->parent()->objectName(), QLatin1String(c.parent));
        if (c.place.width() > 0)
            EXPECT_EQ(w->geometry(), c.place);
        else
            EXPECT_EQ(w->pos(), c.place.topLeft());
        if (!c.text)
            continue;
        QString text;
        // Each control type keeps its visible text in a different property: a title for group
        // boxes and the current text for combo boxes; any unlisted type leaves text empty, so the
        // comparison fails.
        if (auto *b = qobject_cast<QPushButton *>(w))
            text = b->text();
        else if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            text = g->title();
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            text = e->text();
        else if (auto *cb = qobject_cast<QComboBox *>(w))
            text = cb->currentText();
        EXPECT_EQ(text, QString::fromUtf8(c.text));
    }
    // Label7 is checked apart from the table because its text is long; word wrap lets it break
    // inside its fixed 268 by 39 box.
    EXPECT_EQ(dialog->Label7->text(), kHint);
    EXPECT_TRUE(dialog->Label7->wordWrap());
    EXPECT_EQ(dialog->ComboBox1->count(), 0);
    for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
        // Only buttons whose window is the dialog are checked, which leaves out the buttons inside
        // the file dialogs, since those are separate windows.
        if (b->window() == dialog.get()) {
            EXPECT_FALSE(b->isDefault() || b->autoDefault()) << b->objectName().toStdString();
        }
    }

    EXPECT_EQ(dialog->SaveDialog1->nameFilters(), QStringList{QStringLiteral("*.xml (*.xml)")});
    EXPECT_EQ(dialog->SaveDialog1->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(dialog->SaveDialog1->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(dialog->VQserviceFind->acceptMode(), QFileDialog::AcceptOpen);

    // Tab order: the tree, then the pages' controls by the pages' order, then the two buttons.
    QStringList chain;
    // Walks nextInFocusChain from the tree until it comes back around; only widgets that take
    // focus by Tab and have an object name are listed, which leaves out viewports and other
    // unnamed internals.
    QWidget *w = dialog->TreeView1;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty())
            chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w != dialog->TreeView1);
    // Within the email page, eReturnedEmail comes before eSMTPserver, and within the configuration
    // page Button6 comes before eCfgPath, whatever their positions on screen.
    EXPECT_EQ(chain,
              QStringList({"TreeView1", "bServeceStart", "bServiceStop", "bInstallService",
                           "Button1", "Button2", "Button3", "ComboBox1", "eReturnedEmail",
                           "eSMTPserver", "Button6", "eCfgPath", "Button4", "Button7", "Button8"}));
}

TEST_F(DialogTest, TreeChoosesPagesAndNeverExpands)
{
    QTreeWidget *tree = dialog->TreeView1;
    // Only two top-level items exist; the email and sensor pages hang under the configuration
    // item, which the dialog never lets the user expand.
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    QTreeWidgetItem *config = tree->topLevelItem(0);
    EXPECT_EQ(config->text(0), QStringLiteral("Konfigurační soubor"));
    ASSERT_EQ(config->childCount(), 2);
    EXPECT_EQ(config->child(0)->text(0), QStringLiteral("Poštovní klient"));
    EXPECT_EQ(config->child(1)->text(0), QStringLiteral("Čidla"));
    EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("Správa služby"));
    EXPECT_EQ(tree->indentation(), 19);
    EXPECT_FALSE(tree->rootIsDecorated());

    // The configuration page is in front before any choice is made.
    EXPECT_EQ(frontPage(), dialog->gbConfiguration);
    choose(QStringLiteral("Správa služby"));
    EXPECT_EQ(frontPage(), dialog->gbService);
    choose(QStringLiteral("Konfigurační soubor"));
    EXPECT_EQ(frontPage(), dialog->gbConfiguration);
    // The hidden pages answer too, should anything ever choose them.
    dialog->TreeView1Change(config->child(0));
    EXPECT_EQ(frontPage(), dialog->gbEmail);
    dialog->TreeView1Change(config->child(1));
    EXPECT_EQ(frontPage(), dialog->gbVQsensor);
    // A null item leaves the page that was last raised in front.
    dialog->TreeView1Change(nullptr);
    EXPECT_EQ(frontPage(), dialog->gbVQsensor);

    // Shown and focused so that the mouse and key events below reach the tree.
    dialog->show();
    tree->setFocus();
    // The point is taken while the tree is still collapsed, so the double click lands on the
    // configuration row.
    const QPoint at = tree->visualItemRect(config).center();
    // Each way to expand is tried in turn: expandItem, setExpanded, a double click, and the keys
    // that expand in Qt's tree views.
    tree->expandItem(config);
    EXPECT_FALSE(config->isExpanded());
    config->setExpanded(true);
    EXPECT_FALSE(config->isExpanded());
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(config->isExpanded());
    tree->setCurrentItem(config);
    for (int key : {Qt::Key_Right, Qt::Key_Plus, Qt::Key_Asterisk, Qt::Key_Return})
        QTest::keyClick(tree, Qt::Key(key));
    EXPECT_FALSE(config->isExpanded());
    // An empty rectangle shows that the child row is not laid out at all, not merely that the
    // expanded flag is false.
    EXPECT_TRUE(tree->visualItemRect(config->child(0)).isEmpty());
}

TEST_F(DialogTest, ServicePageShowsItsStoredStateUntilTheFirstTick)
{
    // A dialog separate from the fixture's, because the fixture stops Timer1 and this test needs
    // it running.
    auto fresh = std::make_unique<TfMain>();
    EXPECT_TRUE(fresh->Timer1->isActive());
    EXPECT_EQ(fresh->Timer1->interval(), 1000);
    // Before the first tick the page shows placeholder dashes, the hint and the install button,
    // with all three buttons enabled.
    EXPECT_EQ(fresh->Label4->text(), QStringLiteral("---"));
    EXPECT_TRUE(fresh->Label7->isVisibleTo(fresh.get()));
    EXPECT_TRUE(fresh->bInstallService->isVisibleTo(fresh.get()));
    for (QPushButton *b : {fresh->bServeceStart, fresh->bServiceStop, fresh->bInstallService})
        EXPECT_TRUE(b->isEnabled());
    // The timer refreshes the page by itself.
    EXPECT_TRUE(waitUntil([&] { return fresh->Label4->text() == QStringLiteral("Chyba"); }, 3000));
}

TEST_F(DialogTest, ServicePageFollowsTheRealServiceThroughInstallStartAndStop)
{
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
    // Ticks are called by hand because the fixture stopped the timer.
    dialog->Timer1Timer();
    EXPECT_EQ(page(), kNotInstalled);

    installRealService();
    dialog->Timer1Timer();
    EXPECT_EQ(page(), kStopped);

    // A successful start refreshes the page at once, with no tick needed.
    dialog->bServeceStart->click();
    EXPECT_EQ(page(), kRunning);
    // The service layer reports 4 alongside the running page and 1 alongside the stopped page.
    EXPECT_EQ(GetServiceState({}, kServiceName), 4);

    dialog->bServiceStop->click();
    EXPECT_EQ(page(), kStopped);
    EXPECT_EQ(GetServiceState({}, kServiceName), 1);
    // The messages are joined with '|' so every unexpected one shows in the failure output.
    EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
}

TEST_F(DialogTest, StartOfARunningAndStopOfAStoppedServiceShowTheSystemError)
{
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
    installRealService();
    dialog->Timer1Timer();
    ASSERT_EQ(page(), kStopped);

    // Someone else starts the service between the last tick and the click.
    startThroughLayer(kServiceName);
    // Waits until the layer itself reports the service running, so the click really hits a service
    // that is already running.
    ASSERT_TRUE(waitUntil([] { return GetServiceState({}, kServiceName) == 4; }));
    dialog->bServeceStart->click();
    ASSERT_EQ(errors.size(), 1);
    // The box text carries the system code and the system message, separated by CRLF.
    EXPECT_EQ(errors.last(), QStringLiteral("System Error.  Code: 1056.\r\n"
                                            "An instance of the service is already running."));
    EXPECT_EQ(page(), kStopped); // a failed start leaves the refresh to the next tick

    // Only a tick brings the page up to date with the start made outside the dialog.
    dialog->Timer1Timer();
    ASSERT_EQ(page(), kRunning);
    // Stopped behind the dialog's back, so the page still says running when stop is clicked.
    ASSERT_TRUE(StopServiceAndWait({}, kServiceName));
    dialog->bServiceStop->click();
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors.last(),
              QStringLiteral("System Error.  Code: 1062.\r\nThe service has not been started."));
}

TEST_F(DialogTest, PendingServiceDisablesBothButtons)
{
    // A fake service that stays pending, so the layer reports a start in progress rather than a
    // finished one.
    ASSERT_TRUE(installFakeService(kServiceName, QStringLiteral("stuck")));
    startThroughLayer(kServiceName);
    dialog->Timer1Timer();
    EXPECT_EQ(page(), kStarting);
}

TEST_F(DialogTest, InstallRunsTheServiceProgramFromItsOwnFolderWithABlankInThePath)
{
    const QString folder = sandbox->filePath(QStringLiteral("program files"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // A copy of the real service program inside a folder whose name contains a blank.
    const QString program = folder + QStringLiteral("/VQservice");
    ASSERT_TRUE(QFile::copy(realServiceProgram(), program));
    // With the program present in its own folder, install runs it directly and opens no file
    // dialog.
    dialog->setProgramFolder(folder);
    // This starter both records the call and really launches the program.
    dialog->setProgramStarter([this](const QString &p, const QStringList &args) {
        started << (QStringList{p} + args);
        return startProgram({p, args, {}, {}, true});
    });

    dialog->Timer1Timer();
    ASSERT_EQ(page(), kNotInstalled);
    // Without a display the install run reports on its (discarded) standard error instead of a
    // message box that nobody could close.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    qunsetenv("QT_QPA_PLATFORM");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    dialog->bInstallService->click();
    qputenv("QT_QPA_PLATFORM", platform);

    EXPECT_TRUE(dialogs.isEmpty());
    // The path travels as a single argument with its blank intact, followed by /install.
    EXPECT_EQ(started, QList<QStringList>({{program, QStringLiteral("/install")}}));
    // The install runs in its own process, so the test polls for up to 30 seconds until the
    // service shows up as stopped.
    ASSERT_TRUE(waitUntil([] { return GetServiceState({}, kServiceName) == 1; }, 30000));
    // The registered ImagePath wraps the program path in double quotes, which keeps the blank from
    // splitting it.
    EXPECT_EQ(
        RegistryStore::readValue(serviceKeyPath(kServiceName), QStringLiteral("ImagePath"))->text,
        u'"' + program + u'"');
    dialog->Timer1Timer();
    EXPECT_EQ(page(), kStopped);
}

TEST_F(DialogTest, InstallNeverRunsAProgramPlantedInTheCurrentFolder)
{
    const QString planted = sandbox->filePath(QStringLiteral("VQservice"));
    ASSERT_TRUE(QFile::copy(realServiceProgram(), planted));
    const QString ownFolder = sandbox->filePath(QStringLiteral("setup"));
    ASSERT_TRUE(QDir().mkpath(ownFolder));
    const QString previous = QDir::currentPath();
    // The current folder becomes the sandbox, where the planted copy lies.
    ASSERT_TRUE(QDir::setCurrent(sandbox->path()));
    // The own folder is empty, so install cannot find the program where it looks first.
    dialog->setProgramFolder(ownFolder);

    // Not in its own folder: the file dialog opens there; a cancel runs nothing.
    dialog->bInstallService->click();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_EQ(dialogs.first(), dialog->VQserviceFind);
    EXPECT_EQ(dialogFolders.first(), ownFolder);
    // The dialog preselects the program's expected name in the own folder even though no such file
    // exists there.
    EXPECT_EQ(dialogNames.first(), ownFolder + QStringLiteral("/VQservice"));
    // The planted copy in the current folder was not run.
    EXPECT_TRUE(started.isEmpty());

    // A file the administrator picks is run.
    const QString picked = sandbox->filePath(QStringLiteral("elsewhere/VQservice"));
    QDir().mkpath(QFileInfo(picked).path());
    ASSERT_TRUE(QFile::copy(realServiceProgram(), picked));
    dialogAnswer = picked;
    dialog->bInstallService->click();
    EXPECT_EQ(started, QList<QStringList>({{picked, QStringLiteral("/install")}}));

    // A picked name that does not exist runs nothing.
    started.clear();
    // A name whose file does not exist, returned as if the administrator had picked it.
    dialogAnswer = sandbox->filePath(QStringLiteral("missing/VQservice"));
    dialog->bInstallService->click();
    EXPECT_TRUE(started.isEmpty());
    QDir::setCurrent(previous);
}

TEST_F(DialogTest, EditOpensTheConfigurationFileWholeInTheEditor)
{
    const QString record = sandbox->filePath(QStringLiteral("editor.txt"));
    const QString editor = sandbox->filePath(QStringLiteral("editor recorder"));
    QFile script(editor);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The recorder writes each argument on its own line to a temp file beside itself, then moves
    // it over the record, so the record appears complete at once and the wait below never reads
    // half a file.
    script.write(
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\nmv \"$0.tmp\" '" +
        QFile::encodeName(record) + "'\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The previous value is saved so it can be put back at the end.
    const QByteArray previous = qgetenv("VQ_EDITOR");
    // The quotes keep the blank in the editor's path inside one word; e.g. the quoted path
    // followed by --new-window splits into exactly two items, as the next line checks.
    qputenv("VQ_EDITOR", '"' + QFile::encodeName(editor) + "\" --new-window");
    EXPECT_EQ(TfMain::editorCommand(), QStringList({editor, QStringLiteral("--new-window")}));
    dialog->setProgramStarter([](const QString &p, const QStringList &args) {
        return startProgram({p, args, {}, {}, true});
    });

    // Not stored yet: the edit's text is what opens; blanks and a shell's specials stay inside.
    const QString path = sandbox->filePath(QStringLiteral("my configs/vq $(touch x); config.xml"));
    dialog->eCfgPath->setText(path);
    dialog->Button4->click();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(record); }, 10000));
    QFile result(record);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    // The path reaches the editor as one argument after --new-window, unchanged.
    EXPECT_EQ(QString::fromLocal8Bit(result.readAll()),
              QStringLiteral("--new-window\n") + path + u'\n');
    // No file named x was made, so the $(...) in the path was never run by a shell.
    EXPECT_FALSE(QFile::exists(QDir::current().filePath(QStringLiteral("x"))));
    // Edit stores nothing; only OK writes the key.
    EXPECT_FALSE(RegistryStore::keyExists(kKey));

    qunsetenv("VQ_EDITOR");
    // With VQ_EDITOR unset, the command falls back to xdg-open with no extra arguments.
    EXPECT_EQ(TfMain::editorCommand(), QStringList{QStringLiteral("xdg-open")});
    // isNull tells an unset variable from one set to an empty value, so only a variable that
    // existed before is restored.
    if (!previous.isNull())
        qputenv("VQ_EDITOR", previous);
}

TEST_F(DialogTest, FindProposesTheCurrentPathAndTakesTheChosenOne)
{
    const QString folder = sandbox->filePath(QStringLiteral("conf dir"));
    ASSERT_TRUE(QDir().mkpath(folder));
    dialog->eCfgPath->setText(folder + QStringLiteral("/vq.xml"));

    // dialogAnswer is still empty here, so the dialog is cancelled and the edit keeps its text.
    dialog->Button6->click(); // cancelled
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_EQ(dialogs.first(), dialog->SaveDialog1);
    // The dialog opens in the folder of the current path, with the full path preselected.
    EXPECT_EQ(dialogFolders.last(), folder);
    EXPECT_EQ(dialogNames.last(), folder + QStringLiteral("/vq.xml"));
    EXPECT_EQ(dialog->eCfgPath->text(), folder + QStringLiteral("/vq.xml"));

    // A chosen name with a blank and a non-ASCII letter, taken into the edit as it is.
    dialogAnswer = folder + QStringLiteral("/jiná konfigurace.xml");
    dialog->Button6->click();
    EXPECT_EQ(dialog->eCfgPath->text(), *dialogAnswer);
    EXPECT_FALSE(RegistryStore::keyExists(kKey)); // only OK stores

    // An empty path: the default folder and no name.
    dialog->eCfgPath->clear();
    dialogAnswer.reset();
    dialog->Button6->click();
    // With an empty edit, the dialog opens in the current folder, and whatever it preselects lies
    // in that folder.
    EXPECT_EQ(dialogFolders.last(), QDir::currentPath());
    EXPECT_EQ(QFileInfo(dialogNames.last()).absolutePath(), QDir::currentPath());
}

TEST_F(DialogTest, ShowLoadsTheStoredPathAndOkStoresItAndCloses)
{
    const QString stored = QStringLiteral("/srv/vq watch/vq.xml");
    // The stored path contains a blank; showing the dialog loads it into the edit as it is.
    RegistryStore::writeValue(kKey, QStringLiteral("config"), RegValue::string(stored));
    dialog->show();
    EXPECT_EQ(dialog->eCfgPath->text(), stored);

    // An empty path is still stored, as an empty string value of type Sz.
    dialog->eCfgPath->setText(QString());
    dialog->Button8->click();
    // A successful store hides the dialog.
    EXPECT_FALSE(dialog->isVisible());
    const auto value = RegistryStore::readValue(kKey, QStringLiteral("config"));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, RegType::Sz);
    EXPECT_EQ(value->text, QString());
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(DialogTest, CloseStoresNothing)
{
    dialog->show();
    dialog->eCfgPath->setText(QStringLiteral("/etc/vq.xml"));
    dialog->Button7->click();
    EXPECT_FALSE(dialog->isVisible());
    // Close hides the dialog even after the edit was changed, and the key is still not created.
    EXPECT_FALSE(RegistryStore::keyExists(kKey));
}

TEST_F(DialogTest, RegistryErrorsAreShownAndAFailedOkKeepsTheDialogOpen)
{
    // A number where a string is expected: showing the dialog reports a type error and leaves the
    // edit empty.
    RegistryStore::writeValue(kKey, QStringLiteral("config"), RegValue::number(7));
    dialog->show();
    EXPECT_EQ(dialog->eCfgPath->text(), QString());
    EXPECT_EQ(errors, QStringList{QStringLiteral("Invalid data type for 'config'")});

    const QString blocker = sandbox->filePath(QStringLiteral("plain-file"));
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The store root is pointed beneath a plain file, so the store cannot create the key's folder.
    qputenv("VQ_REGISTRY_ROOT", QFile::encodeName(blocker + QStringLiteral("/registry")));
    dialog->eCfgPath->setText(QStringLiteral("/etc/vq.xml"));
    dialog->Button8->click();
    // A failed store keeps the dialog open so the path is not lost.
    EXPECT_TRUE(dialog->isVisible());
    // The class library's text, and under it the store's reason.
    EXPECT_TRUE(errors.last().startsWith(
        QStringLiteral("Failed to create key SOFTWARE\\Korvale\\VQservice.\n")))
        << errors.last().toStdString();
}

// OK with a store on a full disk: the box says the path was not stored and why, the dialog stays
// open, and the store is as it was, byte for byte.
TEST_F(DialogTest, OkOnAFullDiskShowsTheReasonAndKeepsTheStore)
{
    // The registry root is placed on a disk that can be filled; without such a mount the test is
    // skipped.
    FullDisk disk(sandbox->registryRoot());
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    RegistryStore::writeValue(kKey, QStringLiteral("config"),
                              RegValue::string(QStringLiteral("/etc/vq.xml")));
    // The file's bytes are taken before the disk is filled, so the failed write can be compared
    // with them byte for byte.
    const QByteArray before = fileBytes(RegistryStore::filePath());
    disk.fill();

    dialog->show();
    dialog->eCfgPath->setText(QStringLiteral("/srv/vq watch/vq.xml"));
    dialog->Button8->click();
    EXPECT_TRUE(dialog->isVisible());
    // The box shows the library's text, a newline, and then the store's reason with the file's
    // path.
    EXPECT_EQ(errors, QStringList{QStringLiteral("Failed to set data for 'config'\n"
                                                 "Cannot write registry file ") +
                                  RegistryStore::filePath() +
                                  QStringLiteral(": No space left on device.")});
    EXPECT_EQ(fileBytes(RegistryStore::filePath()), before);

    // With room again, OK stores the path and closes.
    disk.release(1024 * 1024);
    dialog->Button8->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(RegReadString(kKey, QStringLiteral("config")),
              QStringLiteral("/srv/vq watch/vq.xml"));
}

TEST_F(DialogTest, ScreenshotsOfTheConfigurationAndServicePages)
{
    // Screenshots go under the build tree, where VQ_BINARY_DIR points.
    const QString dir = QStringLiteral(VQ_BINARY_DIR "/tests/setup/screenshots");
    ASSERT_TRUE(QDir().mkpath(dir));
    RegistryStore::writeValue(
        kKey, QStringLiteral("config"),
        RegValue::string(QStringLiteral("/etc/vqwatch/konfigurace čidel.xml")));
    dialog->show();
    // One tick brings the service page up to date before it is shown.
    dialog->Timer1Timer();
    // Pending layout and paint events run before grab(), so the image matches the state just set.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->grab().save(dir + QStringLiteral("/configuration_page.png")));

    choose(QStringLiteral("Správa služby"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->grab().save(dir + QStringLiteral("/service_page_not_installed.png")));

    // After the install, the next tick turns the service page to stopped for the third image.
    installRealService();
    dialog->Timer1Timer();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->grab().save(dir + QStringLiteral("/service_page_stopped.png")));
}

int main(int argc, char **argv)
{
    return runSetupTests(argc, argv);
}
