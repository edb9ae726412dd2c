#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <functional>

// Guards for tests that open a modal dialog and wait in its exec(). A failed check inside the code that was
// to close the dialog must not leave exec() waiting until the CTest timeout.

// Closes whatever modal dialog or popup is open: a dialog is rejected, any other window closed.
inline void closeModalWindows()
{
    for (int guard = 0; guard < 10; ++guard) {
        QWidget* window = QApplication::activePopupWidget();
        if (!window) {
            window = QApplication::activeModalWidget();
        }
        if (!window) {
            return;
        }
        if (auto* dialog = qobject_cast<QDialog*>(window)) {
            dialog->reject();
        } else {
            window->close();
        }
    }
}

// While it lives, closes every modal window once timeoutMs have passed, and keeps doing so, so that the
// exec() the test waits in returns. The test then checks expired() and fails.
class ModalDeadline
{
public:
    explicit ModalDeadline(int timeoutMs)
    {
        m_timer.setSingleShot(false);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_expired = true;
            m_timer.setInterval(100);
            closeModalWindows();
        });
        m_timer.start(timeoutMs);
    }

    bool expired() const { return m_expired; }

private:
    QTimer m_timer;
    bool m_expired = false;
};

// Closes the open modal windows when it leaves scope: put one at the top of a lambda that checks a dialog
// before closing it, so that a failed check still ends the dialog's exec().
class CloseModalOnExit
{
public:
    CloseModalOnExit() = default;
    ~CloseModalOnExit() { closeModalWindows(); }
    CloseModalOnExit(const CloseModalOnExit&) = delete;
    CloseModalOnExit& operator=(const CloseModalOnExit&) = delete;
};

// Runs answer on the dialog of type D as soon as it runs modally. Whatever answer does or fails, the dialog
// is closed when it returns.
template <class D> void whenModal(QObject* context, std::function<void(D&)> answer)
{
    QTimer::singleShot(0, context, [answer] {
        const CloseModalOnExit closer;
        auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
        QVERIFY2(dialog, "the expected dialog is not open");
        answer(*dialog);
    });
}
