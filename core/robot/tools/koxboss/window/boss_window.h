// The controller window: a dialog that shows the core's Display and
// forwards every click to the BossCore, and the notification-area icon
// that shows the robot's state at a glance. All decisions are the core's;
// this only copies values into the controls.
//
// Closing the window, Enter and Escape hide it (the program keeps
// running); "Exit" ends the program. Without a notification area the
// window is minimised instead of hidden, so that it can still be reached.
#ifndef KOX_KOXBOSS_WINDOW_BOSS_WINDOW_H_
#define KOX_KOXBOSS_WINDOW_BOSS_WINDOW_H_

#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>
#include <string>

#include "boss.h"
#include "display.h"

class QAction;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kox::boss {

// The message boxes the core's failures go to; tests answer them.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void Show(const std::string& caption, const std::string& text) = 0;
};

// Modal warning boxes owned by `parent` (may be set later).
class QtMessageBoxes : public MessageBoxes {
 public:
  void set_parent(QWidget* parent) { parent_ = parent; }
  void Show(const std::string& caption, const std::string& text) override;

 private:
  QWidget* parent_ = nullptr;
};

// The notification icon of a display state (16 x 16, drawn here), and
// its picture at `size` pixels square. The program's icon in the desktop's
// icon theme is the running state's picture.
QIcon StateIcon(int display_state);
QImage StateImage(int display_state, int size);

// A label that shows as much of its text as its width allows, cut with
// "..." where `mode` says; the whole text is then its tool tip.
class FittedLabel : public QLabel {
 public:
  FittedLabel(const QString& text, const char* name, Qt::TextElideMode mode,
              QWidget* parent);
  void SetFullText(const QString& text);
  const QString& full_text() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Fit();

  Qt::TextElideMode mode_;
  QString full_;
};

class BossWindow : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kTickMs = 5000;
  // Field 1023 shows this many digits whole.
  static constexpr int kFieldDigits = 6;
  // The controller's texts show this many average characters before they
  // are cut.
  static constexpr int kValueChars = 22;

  // `tray`: put an icon into the notification area (the caller knows
  // whether there is one). The core must outlive the window.
  BossWindow(BossCore& core, const QString& title, bool tray,
             QWidget* parent = nullptr);
  ~BossWindow() override;

  // The first refresh, the timer and the window on screen.
  void Begin();
  const Display& display() const { return display_; }
  QSystemTrayIcon* tray() const { return tray_; }
  bool has_tray() const { return tray_ != nullptr; }

 public slots:
  void Refresh();
  void Tick();
  // Shown restored and brought to the front.
  void ShowWindow();
  // Hidden (or minimised when there is no notification area).
  void HideWindow();
  void accept() override { HideWindow(); }
  void reject() override { HideWindow(); }

 signals:
  // "Exit" was chosen: the program is to end.
  void ExitRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Apply(const Display& display);
  void PostTick();
  void TrayActivated(QSystemTrayIcon::ActivationReason reason);

  BossCore& core_;
  Display display_;
  QTimer timer_;
  QSystemTrayIcon* tray_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* shutdown_ = nullptr;
  QPushButton* force_stop_ = nullptr;
  QCheckBox* max_wait_ = nullptr;
  QLineEdit* max_wait_field_ = nullptr;
  QLineEdit* state_ = nullptr;
  FittedLabel* robot_name_ = nullptr;
  FittedLabel* version_ = nullptr;
  FittedLabel* hub_ = nullptr;
  FittedLabel* domain_ = nullptr;
  QCheckBox* start_mode_ = nullptr;
  QRadioButton* auto_ = nullptr;
  QRadioButton* manual_ = nullptr;
  FittedLabel* home_ = nullptr;
  FittedLabel* problem_ = nullptr;
  QAction* exit_ = nullptr;
};

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_WINDOW_BOSS_WINDOW_H_
