#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

// The setup tool's one window: the service page (state every second, start, stop, install) and
// the configuration page (path of the configuration file, stored under
// HKEY_LOCAL_MACHINE\SOFTWARE\Korvale\VQservice "config"). The mail and sensor pages exist but
// cannot be reached and do nothing.
class TfMain : public QWidget
{
    Q_OBJECT
public:
    explicit TfMain(QWidget *parent = nullptr);
    ~TfMain() override;

    // Seams for the places where the window waits for a person or starts a program.
    // Shows an error text (default: a critical message box).
    using ErrorBox = std::function<void(const QString &text)>;
    // Runs a prepared file dialog; the chosen path, or nothing on cancel (default: exec()).
    using FileDialogRunner = std::function<std::optional<QString>(QFileDialog &dialog)>;
    // Starts a program with its arguments, detached and not waited for.
    using ProgramStarter = std::function<bool(const QString &program, const QStringList &args)>;

    void setErrorBox(ErrorBox box) { m_errorBox = std::move(box); }
    void setFileDialogRunner(FileDialogRunner runner) { m_runDialog = std::move(runner); }
    void setProgramStarter(ProgramStarter starter) { m_startProgram = std::move(starter); }
    // The folder searched for the service program (default: this program's own folder).
    void setProgramFolder(const QString &folder) { m_programFolder = folder; }
    QString programFolder() const { return m_programFolder; }

    // The editor command for "Editovat": VQ_EDITOR (a command with its own arguments) when set,
    // else xdg-open. The file's path is appended as one argument.
    static QStringList editorCommand();

    // Event handlers, named after their controls. They raise; the connected slots show the
    // error box.
    void FormShow();
    void Timer1Timer();
    void bServeceStartClick();
    void bServiceStopClick();
    void bInstallServiceClick();
    void Button6Click();
    void Button4Click();
    void Button8Click();
    void Button7Click();
    void TreeView1Change(QTreeWidgetItem *Node);
    void TreeView1Collapsing(QTreeWidgetItem *Node, bool &AllowCollapse);
    void TreeView1Expanding(QTreeWidgetItem *Node, bool &AllowExpansion);

    // Controls (owned by the window).
    QTreeWidget *TreeView1;
    QGroupBox *gbVQsensor;
    QLabel *Label2;
    QLabel *Label8;
    QLabel *Label9;
    QPushButton *Button1;
    QPushButton *Button2;
    QPushButton *Button3;
    QComboBox *ComboBox1;
    QGroupBox *gbService;
    QLabel *Label3;
    QLabel *Label4;
    QLabel *Label7;
    QPushButton *bServeceStart;
    QPushButton *bServiceStop;
    QPushButton *bInstallService;
    QGroupBox *gbEmail;
    QLabel *Label5;
    QLabel *Label6;
    QLineEdit *eSMTPserver;
    QLineEdit *eReturnedEmail;
    QGroupBox *gbConfiguration;
    QLabel *Label1;
    QLineEdit *eCfgPath;
    QPushButton *Button6;
    QPushButton *Button4;
    QWidget *Bevel1;
    QPushButton *Button7;
    QPushButton *Button8;
    QTimer *Timer1;
    QFileDialog *SaveDialog1;
    QFileDialog *VQserviceFind;

protected:
    void showEvent(QShowEvent *event) override;

private:
    template <typename Handler> void guarded(Handler handler);
    void showException(const QString &message, const QString &reason = {});
    void onExpandedChanged(QTreeWidgetItem *item, bool expanded);

    ErrorBox m_errorBox;
    FileDialogRunner m_runDialog;
    ProgramStarter m_startProgram;
    QString m_programFolder;
    bool m_centred = false;
    bool m_reverting = false;
};

// The one instance, as the program entry creates it.
extern QPointer<TfMain> fMain;

namespace vq
{
// The folder part of a path with its trailing separator ("" when it has none), and the name part.
QString ExtractFilePath(const QString &path);
QString ExtractFileName(const QString &path);
} // namespace vq
