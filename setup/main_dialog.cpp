/*
 * Builds the setup program's fixed-size configuration dialog. Four group-box pages share one
 * place, and the tree on the left chooses which one is raised to the front. Every button, timer
 * and tree-selection slot runs through guarded(), which turns registry, library and standard
 * exceptions into one error box through showException and m_errorBox. A one-second timer polls the
 * service's state and enables the start, stop and install controls to match it. The configuration
 * path is read from the registry on each non-spontaneous show and written back by OK. File dialogs
 * and program starts go through the stored m_runDialog and m_startProgram, which default to
 * execDialog and defaultStart.
 */
#include "setup/main_dialog.h"

#include "platform/exceptions.h"
#include "platform/program_start.h"
#include "setup/service_utils.h"
#include "support/utils.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QTreeWidget>
#include <iterator>
#include <type_traits>

// A QPointer, so it reads null once the dialog it points to is destroyed.
QPointer<TfMain> fMain;

namespace
{

// The service name used by the state, start and stop calls; the registry key and value that hold
// the configuration path; and the file name looked for when installing.
const QString kService = QStringLiteral("ZAvud");
const QString kConfigKey = QStringLiteral("SOFTWARE\\Korvale\\VQservice");
const QString kConfigValue = QStringLiteral("config");
const QString kServiceProgram = QStringLiteral("VQservice");

// Draws only its bottom edge: an etched line.
class BottomBevel : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    // Two one-pixel lines, dark and then light, make the etched look. For example, a height of 25
    // draws the dark line at y 23 and the light one at y 24.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const int y = height() - 2;
        p.setPen(palette().color(QPalette::Dark));
        p.drawLine(0, y, width() - 1, y);
        p.setPen(palette().color(QPalette::Light));
        p.drawLine(0, y + 1, width() - 1, y + 1);
    }
};

// Sets the object name and the geometry in parent coordinates, and returns the same pointer as W
// so that callers can go on configuring it.
template <typename W> W *place(W *w, const char *name, int x, int y, int width, int height)
{
    w->setObjectName(QLatin1String(name));
    w->setGeometry(x, y, width, height);
    return w;
}

QPushButton *button(QWidget *parent, const char *name, const QString &text, int x, int y, int width,
                    int height)
{
    auto *b = place(new QPushButton(text, parent), name, x, y, width, height);
    b->setAutoDefault(false);
    return b;
}

// Labels size themselves to their text from their stored place, as auto-size labels do.
QLabel *label(QWidget *parent, const char *name, const QString &text, int x, int y, int width,
              int height)
{
    // adjustSize keeps x and y but replaces the given width and height with the text's size, so
    // they are only a starting size.
    auto *l = place(new QLabel(text, parent), name, x, y, width, height);
    l->adjustSize();
    return l;
}

// Shrinks a word-wrapped label's font until its text fits the label's place: the places were
// made for narrower fonts than most systems have.
void fitToPlace(QLabel *label)
{
    // Only a pixel-sized font shrinks: with a point size, pixelSize() is -1 and the loop does not
    // run. Starting at 11 px it tries 10, 9 and 8, and stops at 8 even if the text still
    // overflows.
    QFont font = label->font();
    const auto fits = [&] {
        // The label's width is fixed and the height of 10000 lets the wrapped text grow downward,
        // so only the needed height is compared.
        const QRect needed = QFontMetrics(font).boundingRect(QRect(0, 0, label->width(), 10000),
                                                             Qt::TextWordWrap, label->text());
        return needed.height() <= label->height();
    };
    while (!fits() && font.pixelSize() > 8)
        font.setPixelSize(font.pixelSize() - 1);
    label->setFont(font);
}

// Pages lie on top of each other, so each one paints its whole background.
QGroupBox *page(QWidget *parent, const char *name, const QString &title)
{
    // Every page gets the same 313×201 place to the right of the tree, which ends at x 169.
    auto *box = place(new QGroupBox(title, parent), name, 176, 8, 313, 201);
    box->setAutoFillBackground(true);
    return box;
}

// Returns startProgram's result; the callers in this dialog do not use it.
bool defaultStart(const QString &program, const QStringList &args)
{
    vq::ProgramStart start;
    start.program = program;
    start.arguments = args;
    return vq::startProgram(start);
}

// Runs the dialog modally. Returns nullopt on cancel or when nothing is selected, otherwise the
// first selected file.
std::optional<QString> execDialog(QFileDialog &dialog)
{
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}

} // namespace

namespace vq
{

QString ExtractFilePath(const QString &path)
{
    // Keeps the text through the last '/': "/etc/vq/a.xml" gives "/etc/vq/". With no '/',
    // lastIndexOf is -1 and the result is empty.
    return path.left(path.lastIndexOf(u'/') + 1);
}

QString ExtractFileName(const QString &path)
{
    // "/etc/vq/a.xml" gives "a.xml"; with no '/', mid(0) returns the whole text. Only '/' counts
    // as a separator.
    return path.mid(path.lastIndexOf(u'/') + 1);
}

} // namespace vq

// The window has a title and a close button but no minimise or maximise button. The default error
// box is a critical box parented to the dialog and titled with the application's display name.
// Installation looks for the service program in the setup program's own folder.
TfMain::TfMain(QWidget *parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      m_errorBox([this](const QString &text) {
          QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), text);
      }),
      m_runDialog(execDialog), m_startProgram(defaultStart),
      m_programFolder(QCoreApplication::applicationDirPath())
{
    setObjectName(QStringLiteral("fMain"));
    setWindowTitle(QStringLiteral("VQ service configuration"));
    // Every child has an absolute place, so the dialog cannot be resized.
    setFixedSize(495, 254);
    // The dialog was laid out for an 8 pt sans serif of narrow metrics; where that font is
    // missing, the nearest narrow ones keep the texts inside their places.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                      QStringLiteral("DejaVu Sans Condensed")});
    // Pixel size, not point size: the places are in pixels, and fitToPlace shrinks only pixel
    // sizes.
    font.setPixelSize(11);
    setFont(font);

    TreeView1 = place(new QTreeWidget(this), "TreeView1", 8, 8, 161, 201);
    TreeView1->setHeaderHidden(true);
    TreeView1->setColumnCount(1);
    TreeView1->setIndentation(19);
    TreeView1->setRootIsDecorated(false);
    TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TreeView1->setSelectionMode(QAbstractItemView::SingleSelection);
    // TreeView1Change picks pages by these exact texts, so any text changed here must be changed
    // there too.
    auto *configItem = new QTreeWidgetItem(TreeView1, {QStringLiteral("Konfigurační soubor")});
    new QTreeWidgetItem(configItem, {QStringLiteral("Poštovní klient")});
    new QTreeWidgetItem(configItem, {QStringLiteral("Čidla")});
    new QTreeWidgetItem(TreeView1, {QStringLiteral("Správa služby")});

    gbVQsensor = page(this, "gbVQsensor", QStringLiteral("Konfigurace čidel:"));
    Label2 = label(gbVQsensor, "Label2", QStringLiteral("Label2"), 16, 24, 32, 13);
    Label8 = label(gbVQsensor, "Label8", QStringLiteral("Label8"), 16, 48, 32, 13);
    Label9 = label(gbVQsensor, "Label9", QStringLiteral("Label9"), 16, 72, 32, 13);
    Button1 = button(gbVQsensor, "Button1", QStringLiteral("Přidat"), 64, 160, 75, 25);
    Button2 = button(gbVQsensor, "Button2", QStringLiteral("Odebrat"), 144, 160, 75, 25);
    Button3 = button(gbVQsensor, "Button3", QStringLiteral("Vlastnosti"), 224, 160, 75, 25);
    ComboBox1 = place(new QComboBox(gbVQsensor), "ComboBox1", 88, 24, 145, 21);
    ComboBox1->setEditable(true);
    ComboBox1->setEditText(QStringLiteral("ComboBox1"));

    gbService = page(this, "gbService", QStringLiteral("Služba:"));
    Label3 = label(gbService, "Label3", QStringLiteral("Stav služby:"), 16, 24, 57, 13);
    Label4 = label(gbService, "Label4", QStringLiteral("---"), 80, 24, 9, 13);
    // Made with place, not label, so that its 268×39 box stays fixed and fitToPlace can fit the
    // wrapped text into it.
    Label7 = place(new QLabel(gbService), "Label7", 16, 56, 268, 39);
    Label7->setWordWrap(true);
    Label7->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label7->setText(QStringLiteral("Pokus o zjištění stavu služby byl neůspěšný.Zřejmě není služba "
                                   "v systému nainstalována. Pokuste se nejdříve nainstalovat tuto "
                                   "službu tlačítkem \"Instalovat službu\"!"));
    fitToPlace(Label7);
    bServeceStart = button(gbService, "bServeceStart", QStringLiteral("Spustit"), 144, 19, 75, 25);
    bServiceStop = button(gbService, "bServiceStop", QStringLiteral("Zastavit"), 224, 19, 75, 25);
    bInstallService = button(gbService, "bInstallService", QStringLiteral("Instalovat službu"), 144,
                             104, 153, 25);

    gbEmail = page(this, "gbEmail", QStringLiteral("Poštovní klient:"));
    Label5 = label(gbEmail, "Label5", QStringLiteral("SMTP server:"), 16, 24, 65, 13);
    Label6 =
        label(gbEmail, "Label6", QStringLiteral("Návratová adresa odesilatele:"), 16, 48, 141, 13);
    eSMTPserver = place(new QLineEdit(gbEmail), "eSMTPserver", 168, 20, 129, 21);
    eReturnedEmail = place(new QLineEdit(gbEmail), "eReturnedEmail", 168, 44, 129, 21);

    gbConfiguration = page(this, "gbConfiguration", QStringLiteral("Konfigurační soubor:"));
    Label1 = label(gbConfiguration, "Label1", QStringLiteral("Umístění:"), 16, 24, 45, 13);
    eCfgPath = place(new QLineEdit(gbConfiguration), "eCfgPath", 72, 21, 225, 21);
    Button6 = button(gbConfiguration, "Button6", QStringLiteral("Najít"), 224, 51, 75, 25);
    Button4 = button(gbConfiguration, "Button4", QStringLiteral("Editovat"), 224, 168, 75, 25);

    // The etched line lies under the pages, which overlap it at the top.
    Bevel1 = place(new BottomBevel(this), "Bevel1", 8, 192, 481, 25);
    // The bevel's top lies under the pages, and clicks on it pass through to the widgets
    // underneath.
    Bevel1->setAttribute(Qt::WA_TransparentForMouseEvents);
    Bevel1->lower();

    Button7 = button(this, "Button7", QStringLiteral("Zavřít"), 320, 224, 75, 25);
    Button8 = button(this, "Button8", QStringLiteral("OK"), 400, 224, 75, 25);

    // Pages stacked from bottom to top; the configuration page is in front.
    for (QGroupBox *box : {gbVQsensor, gbService, gbEmail, gbConfiguration})
        box->raise();

    // Each widget is linked to the next, first to last: 15 widgets make 14 setTabOrder calls.
    QWidget *tabOrder[] = {TreeView1, bServeceStart, bServiceStop, bInstallService, Button1,
                           Button2,   Button3,       ComboBox1,    eReturnedEmail,  eSMTPserver,
                           Button6,   eCfgPath,      Button4,      Button7,         Button8};
    for (size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Started at the end of the constructor; from then on Timer1Timer runs every second while the
    // dialog exists.
    Timer1->setInterval(1000);

    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setNameFilter(QStringLiteral("*.xml (*.xml)"));
    // Choosing a file only puts its path into eCfgPath and writes nothing, so overwrite
    // confirmation is turned off.
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);

    VQserviceFind = new QFileDialog(this);
    VQserviceFind->setObjectName(QStringLiteral("VQserviceFind"));
    VQserviceFind->setAcceptMode(QFileDialog::AcceptOpen);
    VQserviceFind->setFileMode(QFileDialog::ExistingFile);
    VQserviceFind->setNameFilter(QStringLiteral("VQservice (VQservice)"));

    // The expand and collapse handlers below are the only ones not run through guarded.
    connect(Timer1, &QTimer::timeout, this, [this] { guarded(&TfMain::Timer1Timer); });
    connect(bServeceStart, &QPushButton::clicked, this,
            [this] { guarded(&TfMain::bServeceStartClick); });
    connect(bServiceStop, &QPushButton::clicked, this,
            [this] { guarded(&TfMain::bServiceStopClick); });
    connect(bInstallService, &QPushButton::clicked, this,
            [this] { guarded(&TfMain::bInstallServiceClick); });
    connect(Button6, &QPushButton::clicked, this, [this] { guarded(&TfMain::Button6Click); });
    connect(Button4, &QPushButton::clicked, this, [this] { guarded(&TfMain::Button4Click); });
    connect(Button8, &QPushButton::clicked, this, [this] { guarded(&TfMain::Button8Click); });
    connect(Button7, &QPushButton::clicked, this, [this] { guarded(&TfMain::Button7Click); });
    connect(TreeView1, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem *current) { guarded([&] { TreeView1Change(current); }); });
    connect(TreeView1, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem *item) { onExpandedChanged(item, true); });
    connect(TreeView1, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem *item) { onExpandedChanged(item, false); });

    Timer1->start();
}

TfMain::~TfMain() = default;

// A member function pointer is called on this, and any other callable is called directly.
// RegistryError is caught first so that its reason is shown as well. Exceptions of any other type
// leave the slot.
template <typename Handler> void TfMain::guarded(Handler handler)
{
    try {
        if constexpr (std::is_member_function_pointer_v<Handler>)
            (this->*handler)();
        else
            handler();
    } catch (const vq::RegistryError &e) {
        showException(e.message(), e.reason());
    } catch (const vq::Exception &e) {
        showException(e.message());
    } catch (const std::exception &e) {
        showException(QString::fromUtf8(e.what()));
    }
}

void TfMain::showException(const QString &message, const QString &reason)
{
    // With no error box set, the exception is only swallowed.
    if (!m_errorBox)
        return;
    // The reason goes on a line of its own under the class library's text.
    QString text = vq::applicationErrorText(message);
    if (!reason.isEmpty())
        text += u'\n' + vq::applicationErrorText(reason);
    m_errorBox(text);
}

void TfMain::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system. Only a show the program requests
    // reloads the path.
    if (event->spontaneous())
        return;
    if (!m_centred) {
        m_centred = true;
        // Centring happens on the first show only. On a 1920×1040 available area at 0,0, (959,519)
        // minus the dialog's centre (247,126) gives (712,393).
        if (QScreen *s = screen())
            move(s->availableGeometry().center() - rect().center());
    }
    guarded(&TfMain::FormShow);
}

void TfMain::FormShow()
{
    // The field is cleared first, so if the registry read throws, the field stays empty rather
    // than keeping the text it had.
    eCfgPath->setText(QString());
    eCfgPath->setText(vq::RegReadString(kConfigKey, kConfigValue));
}

void TfMain::Timer1Timer()
{
    // A negative state shows the hint and the install button. Start is enabled only for state 1
    // and stop only for state 4.
    const int state = vq::GetServiceState(QString(), kService);
    Label4->setText(vq::ServiceStateText(state));
    Label4->adjustSize();
    const bool missing = state < 0;
    Label7->setVisible(missing);
    bInstallService->setVisible(missing);
    bInstallService->setEnabled(missing);
    bServeceStart->setEnabled(state == 1);
    bServiceStop->setEnabled(state == 4);
}

void TfMain::bServeceStartClick()
{
    // The display is refreshed at once rather than at the next tick. If the start throws, the
    // refresh is skipped and guarded shows the error.
    vq::StartServiceAndWait(QString(), kService);
    Timer1Timer();
}

void TfMain::bServiceStopClick()
{
    vq::StopServiceAndWait(QString(), kService);
    Timer1Timer();
}

void TfMain::bInstallServiceClick()
{
    // Only the setup program's own folder is searched: a program planted in the current folder
    // must not be run with the administrator's rights.
    QString program = QDir(m_programFolder).filePath(kServiceProgram);
    if (!QFileInfo(program).isFile()) {
        VQserviceFind->setDirectory(m_programFolder);
        VQserviceFind->selectFile(kServiceProgram);
        // If the user cancels, program keeps the missing path, so the isFile check below fails and
        // nothing is started.
        if (const auto chosen = m_runDialog(*VQserviceFind))
            program = *chosen;
    }
    if (QFileInfo(program).isFile())
        m_startProgram(QFileInfo(program).absoluteFilePath(), {QStringLiteral("/install")});
}

void TfMain::Button6Click()
{
    const QString text = eCfgPath->text();
    const QString folder = vq::ExtractFilePath(text);
    // A path with no '/' has an empty folder, so the dialog opens in the current directory.
    // Nothing is saved until OK.
    SaveDialog1->setDirectory(folder.isEmpty() ? QDir::currentPath() : folder);
    SaveDialog1->selectFile(vq::ExtractFileName(text));
    if (const auto chosen = m_runDialog(*SaveDialog1))
        eCfgPath->setText(*chosen);
}

QStringList TfMain::editorCommand()
{
    // VQ_EDITOR is split like a shell command line: "kate -n" gives the program kate with the
    // argument -n, and the configuration path is appended after it. If VQ_EDITOR is unset or
    // empty, xdg-open is used, so takeFirst always finds a program.
    const QStringList configured = QProcess::splitCommand(qEnvironmentVariable("VQ_EDITOR"));
    return configured.isEmpty() ? QStringList{QStringLiteral("xdg-open")} : configured;
}

void TfMain::Button4Click()
{
    QStringList command = editorCommand();
    const QString program = command.takeFirst();
    m_startProgram(program, command << eCfgPath->text());
}

void TfMain::Button8Click()
{
    // If the registry write throws, close is not reached: guarded shows the error and the dialog
    // stays open.
    vq::RegWriteString(kConfigKey, kConfigValue, eCfgPath->text());
    close();
}

void TfMain::Button7Click()
{
    // Closes without saving the path.
    close();
}

void TfMain::TreeView1Change(QTreeWidgetItem *Node)
{
    if (!Node)
        return;
    // The texts are compared exactly with the tree's item texts, and an item that matches none
    // raises nothing.
    const QString text = Node->text(0);
    if (text == QStringLiteral("Konfigurační soubor"))
        gbConfiguration->raise();
    if (text == QStringLiteral("Poštovní klient"))
        gbEmail->raise();
    if (text == QStringLiteral("Čidla"))
        gbVQsensor->raise();
    if (text == QStringLiteral("Správa služby"))
        gbService->raise();
}

void TfMain::TreeView1Collapsing(QTreeWidgetItem *, bool &AllowCollapse)
{
    // Always refuses, so onExpandedChanged undoes every collapse.
    AllowCollapse = false;
}

void TfMain::TreeView1Expanding(QTreeWidgetItem *, bool &AllowExpansion)
{
    // Always refuses, so onExpandedChanged undoes every expansion.
    AllowExpansion = false;
}

// The view has no veto before it expands or collapses, so a refused change is undone at once.
void TfMain::onExpandedChanged(QTreeWidgetItem *item, bool expanded)
{
    // setExpanded below emits itemExpanded or itemCollapsed again. Without this flag, that signal
    // would be refused and undone again, over and over.
    if (m_reverting)
        return;
    bool allow = true;
    if (expanded)
        TreeView1Expanding(item, allow);
    else
        TreeView1Collapsing(item, allow);
    if (!allow) {
        // Rolls m_reverting back to its earlier value when the block ends, even if setExpanded
        // throws.
        const QScopedValueRollback guard(m_reverting, true);
        item->setExpanded(!expanded);
    }
}
