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
#include <QToolButton>

namespace kox::boss {

namespace {

QColor ColourOf(int display_state) {
  return QColor(static_cast<QRgb>(LookOf(display_state).colour));
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A push button that Enter never presses.
QPushButton* Button(const char* text, const char* name, QWidget* parent) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

QLabel* Label(const char* text, const char* name, QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  if (name != nullptr) label->setObjectName(QString::fromLatin1(name));
  return label;
}

}  // namespace

void QtMessageBoxes::Show(const std::string& caption, const std::string& text) {
  QMessageBox::warning(parent_, Q(caption), Q(text));
}

QIcon StateIcon(int display_state) {
  QIcon icon;
  for (int size : {16, 32}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, size / 16.0));
    painter.setBrush(ColourOf(display_state));
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    painter.end();
    icon.addPixmap(pixmap);
  }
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
  max_wait_field_->setValidator(
      new QIntValidator(0, 0x7FFFFFFF, max_wait_field_));
  max_wait_field_->setAlignment(Qt::AlignRight);
  max_wait_field_->setMaximumWidth(60);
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
  robot_name_ = Label("name", "robot_name", status_box);
  version_ = Label("Ver", "version", status_box);
  hub_ = Label("Hub", "hub", status_box);
  domain_ = Label("Domain", "domain", status_box);
  auto* status = new QGridLayout(status_box);
  status->addWidget(state_, 0, 0, 1, 4);
  status->addWidget(Label("Robotname:", nullptr, status_box), 1, 0);
  status->addWidget(robot_name_, 1, 1);
  status->addWidget(Label("Version:", nullptr, status_box), 1, 2);
  status->addWidget(version_, 1, 3);
  status->addWidget(Label("HUB:", nullptr, status_box), 2, 0);
  status->addWidget(hub_, 2, 1);
  status->addWidget(Label("Domain:", nullptr, status_box), 2, 2);
  status->addWidget(domain_, 2, 3);

  auto* mode_box = new QGroupBox(QStringLiteral(" "), this);
  start_mode_ = new QCheckBox(QStringLiteral("Startup Mode "), mode_box);
  start_mode_->setObjectName(QStringLiteral("start_mode"));
  auto_ = new QRadioButton(QStringLiteral("Auto"), mode_box);
  auto_->setObjectName(QStringLiteral("auto"));
  manual_ = new QRadioButton(QStringLiteral("Manual"), mode_box);
  manual_->setObjectName(QStringLiteral("manual"));
  auto* modes = new QButtonGroup(this);
  modes->addButton(auto_);
  modes->addButton(manual_);
  home_ = Label("Home", "home", mode_box);
  home_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* mode_grid = new QGridLayout(mode_box);
  mode_grid->addWidget(start_mode_, 0, 0);
  mode_grid->addWidget(auto_, 0, 1);
  mode_grid->addWidget(manual_, 0, 2);
  mode_grid->addWidget(home_, 1, 0, 1, 4);
  mode_grid->setColumnStretch(3, 1);

  exit_ = new QAction(QStringLiteral("Exit"), this);
  exit_->setObjectName(QStringLiteral("exit"));
  auto* exit_button = new QToolButton(this);
  exit_button->setObjectName(QStringLiteral("exit_button"));
  exit_button->setDefaultAction(exit_);
  addAction(exit_);

  // The commands on the left, the status beside them, the start mode
  // below.
  auto* grid = new QGridLayout(this);
  grid->addWidget(start_, 0, 0);
  grid->addWidget(shutdown_, 1, 0);
  grid->addWidget(wait_box, 1, 1);
  grid->addWidget(force_stop_, 2, 0);
  grid->addWidget(exit_button, 3, 0, Qt::AlignLeft | Qt::AlignBottom);
  grid->addWidget(status_box, 0, 2, 4, 1);
  grid->addWidget(mode_box, 4, 0, 1, 3);
  grid->setColumnStretch(2, 1);

  // What the window shows before the first refresh.
  start_->setEnabled(true);
  force_stop_->setEnabled(true);
  shutdown_->setEnabled(false);
  max_wait_field_->setText(Q(core_.max_wait_text()));
  max_wait_field_->setEnabled(false);
  state_->setText(QStringLiteral("UNKNOWN"));
  QPalette palette = state_->palette();
  palette.setColor(QPalette::Base, ColourOf(kPending));
  state_->setPalette(palette);

  if (tray) {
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
    core_.SetMaxWaitText(max_wait_field_->text().toStdString());
    core_.MaxWaitClicked(checked);
    PostTick();
  });
  connect(max_wait_field_, &QLineEdit::textEdited, this,
          [this](const QString& text) {
            core_.SetMaxWaitText(text.toStdString());
          });
  connect(exit_, &QAction::triggered, this, &BossWindow::ExitRequested);
  connect(&timer_, &QTimer::timeout, this, &BossWindow::Tick);
}

BossWindow::~BossWindow() {
  timer_.stop();
  if (tray_ != nullptr) tray_->hide();
}

void BossWindow::Begin() {
  Refresh();
  timer_.start(kTickMs);
  ShowWindow();
}

void BossWindow::Refresh() { Apply(core_.Refresh()); }

void BossWindow::Tick() {
  Apply(core_.Tick());
  QString wait = Q(core_.max_wait_text());
  if (max_wait_field_->text() != wait) max_wait_field_->setText(wait);
}

void BossWindow::PostTick() {
  QMetaObject::invokeMethod(this, &BossWindow::Tick, Qt::QueuedConnection);
}

void BossWindow::Apply(const Display& d) {
  display_ = d;
  const DisplayLook& look = LookOf(d.display_state);
  if (tray_ != nullptr) {
    tray_->setIcon(StateIcon(d.display_state));
    tray_->setToolTip(QString::fromLatin1(look.tip).left(127));
  }
  state_->setText(Q(d.state_text).toUpper());
  QPalette palette = state_->palette();
  palette.setColor(QPalette::Base, ColourOf(d.display_state));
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
  for (QWidget* w : {static_cast<QWidget*>(start_mode_),
                     static_cast<QWidget*>(auto_),
                     static_cast<QWidget*>(manual_)}) {
    if (w->toolTip() != note) w->setToolTip(note);
  }
  if (d.show_start_mode) {
    auto_->setChecked(d.auto_checked);
    manual_->setChecked(!d.auto_checked);
  }
  if (d.show_home && home_->text() != Q(d.home_text))
    home_->setText(Q(d.home_text));
  robot_name_->setText(Q(d.robot_name));
  version_->setText(Q(d.version));
  hub_->setText(Q(d.hub_name));
  domain_->setText(Q(d.domain));
}

void BossWindow::ShowWindow() {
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
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void BossWindow::closeEvent(QCloseEvent* event) {
  core_.SetStartModeEditing(false);
  start_mode_->setChecked(false);
  HideWindow();
  event->ignore();
  Refresh();
}

void BossWindow::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) {
    ShowWindow();
  } else if (reason == QSystemTrayIcon::Context) {
    hide();
  }
}

}  // namespace kox::boss
