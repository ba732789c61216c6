// The Qt backend's message boxes: shown on the UI thread for any thread, and copied on Ctrl+C.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "layer_qt.h"
#include "qt_private.h"
#include "posted_calls.h"

namespace {

struct Open_Box {
    QPointer<QMessageBox> box;
    std::shared_ptr<Completion> dismissed;
};

// Boxes shown for other threads that are still waiting for a user. UI thread.
std::vector<Open_Box>& open_boxes() {
    static std::vector<Open_Box> boxes;
    return boxes;
}

QMessageBox::Icon box_icon(UINT type) {
    switch (type & 0xF0u) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

// A message box that, like a Windows one, copies its title, text and buttons on Ctrl+C.
class Layer_Message_Box final : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!event->matches(QKeySequence::Copy)) {
            QMessageBox::keyPressEvent(event);
            return;
        }
        const QString rule = QStringLiteral("---------------------------\n");
        QString buttons;
        for (QAbstractButton* button : this->buttons())
            buttons += button->text().remove(QLatin1Char('&')) + QStringLiteral("   ");
        QGuiApplication::clipboard()->setText(rule + windowTitle() + QLatin1Char('\n') + rule + text() +
                                              QLatin1Char('\n') + rule + buttons + QLatin1Char('\n') + rule);
    }
};

// An OK box titled with the application's name. UI thread.
QMessageBox* make_message_box(const QString& text, UINT type, QWidget* owner) {
    const QString title =
        AfxGetApp() != nullptr ? QString::fromWCharArray(AfxGetApp()->m_pszAppName) : QString();
    auto* box = new Layer_Message_Box(box_icon(type), title, text, QMessageBox::Ok, owner);
    box->setTextFormat(Qt::PlainText);
    return box;
}

}  // namespace

void release_open_boxes() {
    // Deleting a box runs its destroyed handler, which prunes open_boxes(): walk a list of our own.
    const std::vector<Open_Box> boxes = std::exchange(open_boxes(), {});
    for (const Open_Box& open : boxes) {
        open.dismissed->finish();
        delete open.box.data();
    }
}

void bring_other_threads_boxes_to_front() {
    // Indexed: raising a box runs no event handler that could change the list, and copying the
    // list would take memory the program may have run out of.
    for (std::size_t i = 0; i < open_boxes().size(); ++i) {
        QMessageBox* box = open_boxes()[i].box.data();
        if (box == nullptr || !box->isVisible()) continue;
        try {
            box->raise();
            // A request to the window manager, which may refuse it (X11's focus-stealing prevention).
            box->activateWindow();
        } catch (...) {
            // Out of memory: the box stays where it is, and the wait goes on as before.
        }
    }
}

int AfxMessageBox(const wchar_t* text, UINT type, UINT) {
    if (is_ui_thread()) {
        const QString message = QString::fromWCharArray(text != nullptr ? text : L"");
        QWidget* owner = nullptr;
        if (AfxGetApp() != nullptr && AfxGetApp()->m_pMainWnd != nullptr)
            owner = widget_of(*AfxGetApp()->m_pMainWnd);
        std::unique_ptr<QMessageBox> box(
            make_message_box(message, type, owner != nullptr && owner->isVisible() ? owner : nullptr));
        box->setWindowModality(box->parentWidget() != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        box->exec();
        return IDOK;
    }
    // From any other thread: a box of its own, owned by nothing and modal to nothing, while this
    // thread waits for its dismissal.
    // The text crosses as a standard string: Qt's shared strings count their owners with atomics
    // the thread sanitizer cannot see inside Qt's own library.
    auto dismissed = std::make_shared<Completion>();
    std::list<Ui_Task> task_node;
    task_node.emplace_back(
        [text_copy = std::wstring(text != nullptr ? text : L""), type, dismissed](bool ui_available) {
            if (!ui_available) {
                dismissed->finish();
                return;
            }
            QMessageBox* box = make_message_box(QString::fromStdWString(text_copy), type, nullptr);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::NonModal);
            QObject::connect(box, &QDialog::finished, box, [dismissed] { dismissed->finish(); });
            QObject::connect(box, &QObject::destroyed, [dismissed] {
                dismissed->finish();
                std::erase_if(open_boxes(), [](const Open_Box& open) { return open.box.isNull(); });
            });
            open_boxes().push_back(Open_Box{box, dismissed});
            box->show();
        });
    // The UI thread runs work that may wait for this thread, and would never show the box.
    if (!count_box_waiting_for_ui()) return IDOK;
    post_node_to_ui(task_node);
    dismissed->wait();
    uncount_box_waiting_for_ui();
    return IDOK;
}
