/*
 * Builds the controller dialog, the state pictures used for its icons, and a label that cuts its
 * text to its width. The constructor lays out the controls, fixes the window's size and wires each
 * click to a BossCore call. Start, Force Stop and the start-mode box are followed by an immediate
 * Refresh; Shutdown, the mode buttons and the max-wait box are followed by a queued Tick. Begin
 * starts a timer that calls Tick, and both Refresh and Tick pass the core's Display to Apply,
 * which copies it into the widgets and the tray icon. Closing, Enter and Escape all lead to
 * HideWindow, so the dialog itself never closes.
 */
#include "boss_window.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>

namespace kox::boss {

namespace {

QColor ColourOf(int display_state) {
  // QColor built from a QRgb ignores that value's alpha and is always opaque.
  return QColor(static_cast<QRgb>(LookOf(display_state).colour));
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A push button that Enter never presses.
QPushButton* Button(const char* text, const char* name, QWidget* parent) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  // With neither flag set, the dialog never picks this button as its default, so Enter reaches
  // keyPressEvent and only hides the window.
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

QLabel* Label(const char* text, const char* name, QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  // A null name leaves the label without an object name.
  if (name != nullptr) label->setObjectName(QString::fromLatin1(name));
  return label;
}

// The width of `field` when it shows `digits` digits whole: the text, the
// line edit's own margins and its frame, as the style draws them.
int FieldWidth(QLineEdit* field, int digits) {
  constexpr int kTextMargin = 2;  // the line edit's own, each side
  QMargins margins = field->textMargins();
  QStyleOptionFrame option;
  option.initFrom(field);
  option.lineWidth =
      field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
  option.state |= QStyle::State_Sunken;
  QFontMetrics metrics = field->fontMetrics();
  // For 6 digits, if '0' advances 7 px and the text margins are zero, the text box is 42 + 4 = 46
  // px wide before the style adds its frame.
  QSize text(metrics.horizontalAdvance(QString(digits, QLatin1Char('0'))) +
                 2 * kTextMargin + margins.left() + margins.right(),
             metrics.height());
  return field->style()
      ->sizeFromContents(QStyle::CT_LineEdit, &option, text, field)
      .width();
}

}  // namespace

FittedLabel::FittedLabel(const QString& text, const char* name,
                         Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), mode_(mode) {
  setObjectName(QString::fromLatin1(name));
  // Keeps one line's height even for an empty text, as with problem_, so a message arriving later
  // needs no extra room.
  setMinimumHeight(fontMetrics().height());
  SetFullText(text);
}

void FittedLabel::SetFullText(const QString& text) {
  full_ = text;
  Fit();
}

void FittedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Fit();
}

void FittedLabel::Fit() {
  // Elides to the inner width; the full text is kept in full_ for later resizes.
  QString shown =
      fontMetrics().elidedText(full_, mode_, contentsRect().width());
  // setText is called only on a change, so repeated refreshes with the same text leave the label
  // untouched.
  if (text() != shown) setText(shown);
  // The tip is empty whenever the whole text fits, so no tool tip appears then.
  QString tip = shown == full_ ? QString() : full_;
  if (toolTip() != tip) setToolTip(tip);
}

void QtMessageBoxes::Show(const std::string& caption, const std::string& text) {
  // This blocks in a modal box; with no parent set, the box is top-level.
  QMessageBox::warning(parent_, Q(caption), Q(text));
}

QImage StateImage(int display_state, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pen grows with the picture: 1 px at 16 and 2 px at 32.
  painter.setPen(QPen(Qt::black, size / 16.0));
  painter.setBrush(ColourOf(display_state));
  // The half-pixel inset centres a 1-pixel outline on the outer pixel rows instead of half outside
  // the image.
  painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
  painter.end();
  return image;
}

QIcon StateIcon(int display_state) {
  QIcon icon;
  // Both sizes are given so the platform can pick the closer one for the tray or the title bar.
  for (int size : {16, 32})
    icon.addPixmap(QPixmap::fromImage(StateImage(display_state, size)));
  return icon;
}

BossWindow::BossWindow(BossCore& core, const QString& title, bool tray,
                       QWidget* parent)
    : QDialog(parent), core_(core) {
  setWindowTitle(title);
  setWindowIcon(StateIcon(kPending));

  start_ = Button("Start", "start", this);
  shutdown_ = Button("Shutdown", "shutdown", this);
  force_stop_ = Button("Force Stop", "force_stop", this);

  auto* wait_box = new QGroupBox(QStringLiteral(" "), this);
  max_wait_ = new QCheckBox(QStringLiteral("Max wait time "), wait_box);
  max_wait_->setObjectName(QStringLiteral("max_wait"));
  max_wait_field_ = new QLineEdit(wait_box);
  max_wait_field_->setObjectName(QStringLiteral("max_wait_field"));
  // Accepts only whole numbers from 0 up to the largest int.
  max_wait_field_->setValidator(
      new QIntValidator(0, 0x7FFFFFFF, max_wait_field_));
  max_wait_field_->setAlignment(Qt::AlignRight);
  max_wait_field_->setFixedWidth(FieldWidth(max_wait_field_, kFieldDigits));
  auto* wait_row = new QHBoxLayout(wait_box);
  wait_row->addWidget(max_wait_);
  wait_row->addWidget(max_wait_field_);
  wait_row->addWidget(Label("sec", nullptr, wait_box));

  auto* status_box = new QGroupBox(QStringLiteral("Status "), this);
  state_ = new QLineEdit(status_box);
  state_->setObjectName(QStringLiteral("state"));
  state_->setReadOnly(true);
  state_->setFocusPolicy(Qt::NoFocus);
  state_->setAlignment(Qt::AlignCenter);
  state_->setAutoFillBackground(true);
  // The controller's texts get a fixed width, so that their arrival never
  // changes the window; longer ones are cut, whole in the tool tip.
  robot_name_ =
      new FittedLabel("name", "robot_name", Qt::ElideRight, status_box);
  version_ = new FittedLabel("Ver", "version", Qt::ElideRight, status_box);
  hub_ = new FittedLabel("Hub", "hub", Qt::ElideRight, status_box);
  domain_ = new FittedLabel("Domain", "domain", Qt::ElideRight, status_box);
  // Measured in the dialog's font, so the width of 22 'x' characters matches the text drawn in
  // these labels.
  int value_width =
      fontMetrics().horizontalAdvance(QString(kValueChars, QLatin1Char('x')));
  for (QLabel* value : {robot_name_, version_, hub_, domain_})
    value->setFixedWidth(value_width);
  auto* status = new QGridLayout(status_box);
  status->addWidget(state_, 0, 0, 1, 2);
  status->addWidget(Label("Robotname:", nullptr, status_box), 1, 0);
  status->addWidget(robot_name_, 1, 1);
  status->addWidget(Label("Version:", nullptr, status_box), 2, 0);
  status->addWidget(version_, 2, 1);
  status->addWidget(Label("HUB:", nullptr, status_box), 3, 0);
  status->addWidget(hub_, 3, 1);
  status->addWidget(Label("Domain:", nullptr, status_box), 4, 0);
  status->addWidget(domain_, 4, 1);

  auto* mode_box = new QGroupBox(QStringLiteral(" "), this);
  start_mode_ = new QCheckBox(QStringLiteral("Startup Mode "), mode_box);
  start_mode_->setObjectName(QStringLiteral("start_mode"));
  auto_ = new QRadioButton(QStringLiteral("Auto"), mode_box);
  auto_->setObjectName(QStringLiteral("auto"));
  manual_ = new QRadioButton(QStringLiteral("Manual"), mode_box);
  manual_->setObjectName(QStringLiteral("manual"));
  // The group makes Auto and Manual exclusive; it is parented to the dialog, which deletes it.
  auto* modes = new QButtonGroup(this);
  modes->addButton(auto_);
  modes->addButton(manual_);
  // As wide as the window makes it, never wider: a long path is cut in
  // its middle.
  home_ = new FittedLabel("Home", "home", Qt::ElideMiddle, mode_box);
  // With an ignored width, the label's hint for a long path cannot widen the window; it takes what
  // the grid gives it.
  home_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  home_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* mode_grid = new QGridLayout(mode_box);
  mode_grid->addWidget(start_mode_, 0, 0);
  mode_grid->addWidget(auto_, 0, 1);
  mode_grid->addWidget(manual_, 0, 2);
  mode_grid->addWidget(home_, 1, 0, 1, 4);
  // The empty fourth column takes the spare width, keeping the radio buttons beside the check box.
  mode_grid->setColumnStretch(3, 1);

  // What the robot's control has to report beside the state (a start it
  // undid, a state it cannot read): one line across the window, empty
  // while there is nothing, its whole text in the tool tip when cut.
  problem_ = new FittedLabel("", "problem", Qt::ElideRight, this);
  // As with home_, a long message cannot widen the fixed-size window.
  problem_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  problem_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  exit_ = new QAction(QStringLiteral("Exit"), this);
  exit_->setObjectName(QStringLiteral("exit"));
  auto* exit_button = new QToolButton(this);
  exit_button->setObjectName(QStringLiteral("exit_button"));
  exit_button->setDefaultAction(exit_);
  addAction(exit_);

  // The commands on the left, the status beside them, the start mode
  // and the robot's problem below.
  auto* grid = new QGridLayout(this);
  grid->addWidget(start_, 0, 0);
  grid->addWidget(shutdown_, 1, 0);
  grid->addWidget(wait_box, 1, 1);
  grid->addWidget(force_stop_, 2, 0);
  grid->addWidget(exit_button, 3, 0, Qt::AlignLeft | Qt::AlignBottom);
  grid->addWidget(status_box, 0, 2, 4, 1);
  grid->addWidget(mode_box, 4, 0, 1, 3);
  grid->addWidget(problem_, 5, 0, 1, 3);
  grid->setColumnStretch(2, 1);
  // One size for every state: nothing shown later may move the controls.
  setFixedSize(sizeHint());

  // What the window shows before the first refresh.
  start_->setEnabled(true);
  force_stop_->setEnabled(true);
  shutdown_->setEnabled(false);
  // The field shows the core's text at once, but stays disabled until Apply enables it.
  max_wait_field_->setText(Q(core_.max_wait_text()));
  max_wait_field_->setEnabled(false);
  state_->setText(QStringLiteral("UNKNOWN"));
  QPalette palette = state_->palette();
  palette.setColor(QPalette::Base, ColourOf(kPending));
  state_->setPalette(palette);

  if (tray) {
    // The tray starts with the running-state picture and tip; the first Apply replaces both with
    // the real state.
    tray_ = new QSystemTrayIcon(StateIcon(kRunningOk), this);
    tray_->setToolTip(QString::fromLatin1(LookOf(kRunningOk).tip));
    connect(tray_, &QSystemTrayIcon::activated, this,
            &BossWindow::TrayActivated);
    tray_->show();
  }

  connect(start_, &QPushButton::clicked, this, [this] {
    core_.Start();
    Refresh();
  });
  connect(force_stop_, &QPushButton::clicked, this, [this] {
    core_.ForceStop();
    Refresh();
  });
  connect(shutdown_, &QPushButton::clicked, this, [this] {
    // The Tick is queued, so the core's Tick runs after this click handler returns, and the field
    // is then synced from the core.
    core_.Shutdown();
    PostTick();
  });
  connect(auto_, &QRadioButton::clicked, this, [this] {
    core_.SetAutomatic();
    PostTick();
  });
  connect(manual_, &QRadioButton::clicked, this, [this] {
    core_.SetManual();
    PostTick();
  });
  connect(start_mode_, &QCheckBox::clicked, this, [this](bool checked) {
    core_.SetStartModeEditing(checked);
    Refresh();
  });
  connect(max_wait_, &QCheckBox::clicked, this, [this](bool checked) {
    // The field's current text reaches the core before the click, so the click acts on what is
    // shown.
    core_.SetMaxWaitText(max_wait_field_->text().toStdString());
    core_.MaxWaitClicked(checked);
    PostTick();
  });
  connect(max_wait_field_, &QLineEdit::textEdited, this,
          [this](const QString& text) {
            // textEdited fires only for typing, not for the setText in Tick, so copying the core's
            // text back is never echoed into the core.
            core_.SetMaxWaitText(text.toStdString());
          });
  connect(exit_, &QAction::triggered, this, &BossWindow::ExitRequested);
  // The timer runs only after Begin starts it.
  connect(&timer_, &QTimer::timeout, this, &BossWindow::Tick);
}

BossWindow::~BossWindow() {
  // Stops ticks before the members go; hiding removes the icon from the notification area at once.
  timer_.stop();
  if (tray_ != nullptr) tray_->hide();
}

void BossWindow::Begin() {
  Refresh();
  // Every kTickMs (5 s) from now on.
  timer_.start(kTickMs);
  ShowWindow();
}

void BossWindow::Refresh() { Apply(core_.Refresh()); }

void BossWindow::Tick() {
  Apply(core_.Tick());
  QString wait = Q(core_.max_wait_text());
  // The text is set only on a difference, so a user's cursor and edit survive a tick with the same
  // text.
  if (max_wait_field_->text() != wait) max_wait_field_->setText(wait);
}

void BossWindow::PostTick() {
  // Queued through the event loop: the Tick runs once control returns there, not inside the
  // caller.
  QMetaObject::invokeMethod(this, &BossWindow::Tick, Qt::QueuedConnection);
}

void BossWindow::Apply(const Display& d) {
  // Kept for display(), so the last applied state can be read back.
  display_ = d;
  const DisplayLook& look = LookOf(d.display_state);
  if (tray_ != nullptr) {
    tray_->setIcon(StateIcon(d.display_state));
    // At most 127 characters of the tip reach the tray.
    tray_->setToolTip(QString::fromLatin1(look.tip).left(127));
  }
  // For example, "running" is shown as "RUNNING".
  state_->setText(Q(d.state_text).toUpper());
  QPalette palette = state_->palette();
  palette.setColor(QPalette::Base, ColourOf(d.display_state));
  // Black text regardless of the style's palette, on every state colour.
  palette.setColor(QPalette::Text, Qt::black);
  state_->setPalette(palette);

  start_->setEnabled(d.start);
  force_stop_->setEnabled(d.force_stop);
  shutdown_->setEnabled(d.shutdown);
  max_wait_->setEnabled(d.max_wait);
  max_wait_field_->setEnabled(d.max_wait_field);
  start_mode_->setEnabled(d.start_mode_offered);
  auto_->setEnabled(d.start_mode_buttons);
  manual_->setEnabled(d.start_mode_buttons);
  QString note = Q(d.start_mode_note);
  for (QWidget* w :
       {static_cast<QWidget*>(start_mode_), static_cast<QWidget*>(auto_),
        static_cast<QWidget*>(manual_)}) {
    // All three get the same note, and a tip is set only when it differs.
    if (w->toolTip() != note) w->setToolTip(note);
  }
  // Otherwise the radio buttons keep their last checked state.
  if (d.show_start_mode) {
    auto_->setChecked(d.auto_checked);
    manual_->setChecked(!d.auto_checked);
  }
  // Without show_home the last home text stays shown.
  if (d.show_home && home_->full_text() != Q(d.home_text))
    home_->SetFullText(Q(d.home_text));
  if (problem_->full_text() != Q(d.problem))
    problem_->SetFullText(Q(d.problem));
  // Set on every Apply; FittedLabel updates the label only when the cut text or tip changes.
  robot_name_->SetFullText(Q(d.robot_name));
  version_->SetFullText(Q(d.version));
  hub_->SetFullText(Q(d.hub_name));
  domain_->SetFullText(Q(d.domain));
}

void BossWindow::ShowWindow() {
  // showNormal brings the window back from both hidden and minimised.
  showNormal();
  raise();
  activateWindow();
}

void BossWindow::HideWindow() {
  if (tray_ != nullptr) {
    hide();
  } else {
    showMinimized();
  }
}

void BossWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      HideWindow();
      // Accepting stops QDialog from acting on Enter or Escape itself.
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void BossWindow::closeEvent(QCloseEvent* event) {
  // Closing ends start-mode editing in the core and unticks its box; the Refresh then shows the
  // controls for that state.
  core_.SetStartModeEditing(false);
  start_mode_->setChecked(false);
  HideWindow();
  // Ignoring the event keeps the dialog open, only hidden or minimised.
  event->ignore();
  Refresh();
}

void BossWindow::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
  // A plain click on the tray icon shows the window; a context click hides it.
  if (reason == QSystemTrayIcon::Trigger) {
    ShowWindow();
  } else if (reason == QSystemTrayIcon::Context) {
    hide();
  }
}

}  // namespace kox::boss
