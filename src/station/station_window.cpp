#include "station/station_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>
#include <exception>
#include <utility>

#include "files/atomic_file.h"
#include "station/station_run.h"

namespace q7r4::station {

using engine::PortRef;
using engine::PortState;
using engine::StationEvent;

namespace {

// Runs `work` on the thread pool and hands its result to `done` in the
// thread of `context`; nothing is handed over once `context` is gone.
template <typename Result>
void InBackground(QObject* context, std::function<Result()> work,
                  std::function<void(Result)> done) {
  auto* watcher = new QFutureWatcher<Result>(context);
  QObject::connect(watcher, &QFutureWatcher<Result>::finished, context, [watcher, done] {
    done(watcher->result());
    watcher->deleteLater();
  });
  watcher->setFuture(QtConcurrent::run(std::move(work)));
}

// What a background call gives back: a value or the text of its failure.
template <typename T>
struct Outcome {
  T value{};
  QString error;
};

template <typename T>
std::function<Outcome<T>()> Guarded(std::function<T()> work) {
  return [work = std::move(work)]() -> Outcome<T> {
    try {
      return {work(), {}};
    } catch (const std::exception& e) {
      return {T{}, QString::fromStdString(e.what())};
    }
  };
}

// The background and text colours of a tile's tone.
std::pair<QColor, QColor> ColoursFor(Tone tone) {
  const QColor dark(0x1d, 0x23, 0x27);
  const QColor white(Qt::white);
  switch (tone) {
    case Tone::Neutral:
      break;
    case Tone::Busy:
      return {QColor(0x15, 0x65, 0xc0), white};
    case Tone::Good:
      return {QColor(0x2e, 0x7d, 0x32), white};
    case Tone::Amber:
      return {QColor(0xf2, 0xa9, 0x00), dark};
    case Tone::Bad:
      return {QColor(0xc6, 0x28, 0x28), white};
    case Tone::Gone:
      return {QColor(0x45, 0x5a, 0x64), white};
  }
  return {QColor(0xe3, 0xe6, 0xe8), dark};
}

void Name(QWidget* widget, const QString& name, const QString& description) {
  widget->setAccessibleName(name);
  widget->setAccessibleDescription(description);
}

QLabel* BigLabel(int pointSize, bool bold, QWidget* parent) {
  auto* label = new QLabel(parent);
  QFont font = label->font();
  font.setPointSize(pointSize);
  font.setBold(bold);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

QString RowsText(const std::vector<int>& rows) {
  QStringList parts;
  for (int row : rows) parts << QString::number(row);
  return parts.join(QStringLiteral(", "));
}

}  // namespace

// ---- PortTile ---------------------------------------------------------------

PortTile::PortTile(const PortRef& port, QWidget* parent) : QWidget(parent), port_(port) {
  setMinimumSize(320, 200);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  name_ = BigLabel(16, true, this);
  name_->setText(QString::fromStdString(port.label));
  if (port.label != port.device) {
    name_->setText(QStringLiteral("%1  <small>%2</small>")
                       .arg(QString::fromStdString(port.label).toHtmlEscaped(),
                            QString::fromStdString(port.device).toHtmlEscaped()));
  }
  headline_ = BigLabel(24, true, this);
  details_ = BigLabel(14, false, this);
  failure_ = BigLabel(12, false, this);
  busy_ = new QProgressBar(this);
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setMaximumHeight(12);
  layout->addWidget(name_);
  layout->addWidget(headline_);
  layout->addWidget(busy_);
  layout->addWidget(details_);
  layout->addWidget(failure_);
  layout->addStretch(1);
  Paint();
}

void PortTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette().color(QPalette::Window));
  painter.drawRoundedRect(rect(), 10, 10);
}

void PortTile::Apply(const StationEvent& event) {
  model_.Apply(event);
  dirty_ = true;
}

void PortTile::Refresh() {
  if (!dirty_) return;
  dirty_ = false;
  Paint();
}

void PortTile::Paint() {
  const TileShow& s = model_.Show();
  const QString name = QStringLiteral("Port %1").arg(QString::fromStdString(port_.label));
  // A new palette only when the tone changes: hundreds of events a second
  // pass through the tiles of a fast line.
  if (!painted_ || s.tone != tone_) {
    painted_ = true;
    tone_ = s.tone;
    const auto [background, text] = ColoursFor(s.tone);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, text);
    setPalette(palette);
    update();
  }
  headline_->setText(s.headline);
  details_->setText(s.details.join(QStringLiteral("   ")));
  QString failure = s.failure;
  if (!s.cause.isEmpty()) failure += QStringLiteral("\n") + s.cause;
  failure_->setText(failure);
  failure_->setVisible(!failure.isEmpty());
  busy_->setVisible(s.busy);
  Name(this, name, s.Description());
  Name(name_, name, QString::fromStdString(port_.device));
  Name(headline_, name + QStringLiteral(" state"), s.headline);
  Name(details_, name + QStringLiteral(" device"), details_->text());
  Name(failure_, name + QStringLiteral(" failure"), failure);
  Name(busy_, name + QStringLiteral(" busy"), s.busy ? s.word : QString());
}

// ---- StationWindow ----------------------------------------------------------

StationWindow::StationWindow(std::unique_ptr<PlanSource> source,
                             std::unique_ptr<PortDiscovery> discovery, StartChoice choice,
                             engine::StationOptions options, QWidget* parent)
    : QMainWindow(parent),
      source_(std::move(source)),
      choice_(std::move(choice)),
      options_(options),
      watch_(std::make_unique<PortWatch>(std::move(discovery))) {
  qRegisterMetaType<StationEvent>();
  setWindowTitle(QStringLiteral("Q7R4 Station"));
  confirm = [this](const QString& title, const QString& text) {
    return QMessageBox::question(this, title, text) == QMessageBox::Yes;
  };
  showError = [this](const QString& text) {
    QMessageBox::warning(this, QStringLiteral("Q7R4 Station"), text);
  };
  sounds.play = [](Sounds::Kind kind) {
    QApplication::beep();
    if (kind == Sounds::Kind::Failed) {
      QTimer::singleShot(180, [] { QApplication::beep(); });
      QTimer::singleShot(360, [] { QApplication::beep(); });
    }
  };

  pages_ = new QStackedWidget(this);
  pages_->addWidget(BuildStartPanel());
  pages_->addWidget(BuildRunPage());
  setCentralWidget(pages_);
  resize(1100, 760);

  connect(watch_.get(), &PortWatch::portsChanged, this, &StationWindow::FillPortList);
  FillPortList();
  connect(portList_, &QListWidget::itemChanged, this, [](QListWidgetItem* item) {
    const QString said =
        item->checkState() == Qt::Checked ? QStringLiteral("ticked") : QStringLiteral("not ticked");
    if (item->data(Qt::AccessibleDescriptionRole).toString() != said) {
      item->setData(Qt::AccessibleDescriptionRole, said);
    }
  });
  NameTheRest();

  auto* startKey = new QShortcut(QKeySequence(Qt::Key_Space), this);
  connect(startKey, &QShortcut::activated, this, [this] {
    if (pages_->currentIndex() == 1) StartRun();
  });
  auto* stopKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(stopKey, &QShortcut::activated, this, &StationWindow::StopRun);
  auto* fullKey = new QShortcut(QKeySequence(Qt::Key_F11), this);
  connect(fullKey, &QShortcut::activated, this, &StationWindow::ToggleFullScreen);

  refresh_ = new QTimer(this);
  refresh_->setSingleShot(true);
  refresh_->setInterval(100);
  connect(refresh_, &QTimer::timeout, this, [this] {
    if (!pendingLog_.isEmpty()) {
      log_->appendPlainText(pendingLog_.join(QLatin1Char('\n')));
      pendingLog_.clear();
    }
    for (auto& [label, tile] : tiles_) tile->Refresh();
    RefreshTotals();
  });

  // The pace and the time left move on with the clock.
  auto* clock = new QTimer(this);
  clock->setInterval(1000);
  connect(clock, &QTimer::timeout, this, [this] {
    if (Running()) RefreshTotals();
  });
  clock->start();

  const bool planGiven = !choice_.planFile.empty() || !choice_.ledger.empty();
  if (planGiven && !choice_.ports.empty()) {
    // Everything was chosen on the command line: open and start.
    connect(
        this, &StationWindow::opened, this,
        [this](const QString& error) {
          if (error.isEmpty() && !Running()) StartRun();
        },
        Qt::SingleShotConnection);
    QTimer::singleShot(0, this, &StationWindow::OpenChosen);
  }
}

StationWindow::~StationWindow() {
  // Ports stop at their boundary before the queue goes.
  delete run_;
}

QWidget* StationWindow::BuildStartPanel() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);

  auto* planBox = new QGroupBox(QStringLiteral("Plan"), page);
  auto* form = new QFormLayout(planBox);
  usePlanFile_ = new QRadioButton(QStringLiteral("Plan file"), planBox);
  useLedger_ = new QRadioButton(QStringLiteral("Ledger"), planBox);
  planFile_ = new QLineEdit(QString::fromStdString(choice_.planFile), planBox);
  planFile_->setPlaceholderText(QStringLiteral("plan.csv (its report is kept beside it)"));
  auto* browse = new QPushButton(QStringLiteral("Browse…"), planBox);
  auto* planRow = new QHBoxLayout;
  planRow->addWidget(planFile_, 1);
  planRow->addWidget(browse);
  settingsFile_ = new QLineEdit(QString::fromStdString(choice_.settingsFile), planBox);
  ledger_ = new QLineEdit(QString::fromStdString(choice_.ledger), planBox);
  ledger_->setPlaceholderText(QStringLiteral("ledger.db, or postgresql://host/dbname"));
  auto* listPlans = new QPushButton(QStringLiteral("List plans"), planBox);
  auto* ledgerRow = new QHBoxLayout;
  ledgerRow->addWidget(ledger_, 1);
  ledgerRow->addWidget(listPlans);
  ledgerPlan_ = new QComboBox(planBox);
  ledgerPlan_->setEditable(true);
  if (!choice_.ledgerPlan.empty())
    ledgerPlan_->setEditText(QString::fromStdString(choice_.ledgerPlan));
  stationName_ = new QLineEdit(QString::fromStdString(choice_.stationName), planBox);
  stationName_->setPlaceholderText(QHostInfo::localHostName());
  form->addRow(usePlanFile_, planRow);
  form->addRow(QStringLiteral("Settings file"), settingsFile_);
  form->addRow(useLedger_, ledgerRow);
  form->addRow(QStringLiteral("Ledger plan"), ledgerPlan_);
  form->addRow(QStringLiteral("Station"), stationName_);
  (choice_.ledger.empty() ? usePlanFile_ : useLedger_)->setChecked(true);
  layout->addWidget(planBox);

  auto* portBox = new QGroupBox(QStringLiteral("Ports (tick one for each socket)"), page);
  auto* portLayout = new QVBoxLayout(portBox);
  portList_ = new QListWidget(portBox);
  portList_->setObjectName(QStringLiteral("ports"));
  portLayout->addWidget(portList_);
  layout->addWidget(portBox, 1);

  startError_ = new QLabel(page);
  startError_->setWordWrap(true);
  startError_->setStyleSheet(QStringLiteral("color: #c62828;"));
  open_ = new QPushButton(QStringLiteral("Open"), page);
  open_->setDefault(true);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(startError_, 1);
  bottom->addWidget(open_);
  layout->addLayout(bottom);

  Name(usePlanFile_, QStringLiteral("Plan file"), QStringLiteral("Draw the rows from a plan file"));
  Name(useLedger_, QStringLiteral("Ledger"), QStringLiteral("Draw the rows from a ledger"));
  Name(planFile_, QStringLiteral("Plan file path"), QStringLiteral("The plan's CSV file"));
  Name(browse, QStringLiteral("Browse…"), QStringLiteral("Choose the plan file"));
  Name(settingsFile_, QStringLiteral("Settings file"),
       QStringLiteral("The field texts under the plan's rows"));
  Name(ledger_, QStringLiteral("Ledger location"),
       QStringLiteral("A SQLite file or a PostgreSQL URI"));
  Name(listPlans, QStringLiteral("List plans"), QStringLiteral("List the plans of the ledger"));
  Name(ledgerPlan_, QStringLiteral("Ledger plan"), QStringLiteral("The plan to draw rows from"));
  Name(stationName_, QStringLiteral("Station"),
       QStringLiteral("This station's name in the ledger; the host name when empty"));
  Name(portList_, QStringLiteral("Ports"),
       QStringLiteral("The serial ports present; ticked ports get a tile"));
  Name(startError_, QStringLiteral("Start error"), QString());
  Name(open_, QStringLiteral("Open"), QStringLiteral("Open the plan with the ticked ports"));

  connect(browse, &QPushButton::clicked, this, [this] {
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Plan file"), QString(),
                                     QStringLiteral("Plans (*.csv);;All files (*)"));
    if (!path.isEmpty()) {
      planFile_->setText(path);
      usePlanFile_->setChecked(true);
    }
  });
  connect(listPlans, &QPushButton::clicked, this, &StationWindow::ListLedgerPlans);
  connect(open_, &QPushButton::clicked, this, &StationWindow::OpenChosen);
  return page;
}

QWidget* StationWindow::BuildRunPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);

  auto* bar = new QHBoxLayout;
  planTitle_ = BigLabel(13, true, page);
  start_ = new QPushButton(QStringLiteral("Start"), page);
  stop_ = new QPushButton(QStringLiteral("Stop"), page);
  export_ = new QPushButton(QStringLiteral("Export…"), page);
  changePlan_ = new QPushButton(QStringLiteral("Change plan…"), page);
  changePlan_->setFocusPolicy(Qt::NoFocus);
  soundOn_ = new QCheckBox(QStringLiteral("Sound"), page);
  soundOn_->setChecked(true);
  for (QPushButton* b : {start_, stop_}) {
    QFont f = b->font();
    f.setPointSize(14);
    b->setFont(f);
    b->setMinimumHeight(44);
    b->setFocusPolicy(Qt::NoFocus);  // Space belongs to Start, not to a focused button
  }
  export_->setFocusPolicy(Qt::NoFocus);
  soundOn_->setFocusPolicy(Qt::NoFocus);
  bar->addWidget(planTitle_, 1);
  bar->addWidget(changePlan_);
  bar->addWidget(soundOn_);
  bar->addWidget(export_);
  bar->addWidget(start_);
  bar->addWidget(stop_);
  layout->addLayout(bar);

  auto* tiles = new QWidget(page);
  tileGrid_ = new QGridLayout(tiles);
  tileGrid_->setSpacing(12);
  layout->addWidget(tiles, 3);

  totalsBox_ = new QFrame(page);
  totalsBox_->setFrameShape(QFrame::StyledPanel);
  auto* totalsLayout = new QVBoxLayout(totalsBox_);
  totalsText_ = BigLabel(15, false, totalsBox_);
  progress_ = new QProgressBar(totalsBox_);
  progress_->setRange(0, 1000);
  progress_->setFormat(QStringLiteral("%p%"));
  totalsLayout->addWidget(totalsText_);
  totalsLayout->addWidget(progress_);
  layout->addWidget(totalsBox_);

  auto* split = new QSplitter(page);
  auto* logBox = new QGroupBox(QStringLiteral("Events"), split);
  auto* logLayout = new QVBoxLayout(logBox);
  log_ = new QPlainTextEdit(logBox);
  log_->setReadOnly(true);
  log_->setMaximumBlockCount(5000);  // the latest events; the report keeps them all
  log_->setFocusPolicy(Qt::NoFocus);
  logLayout->addWidget(log_);
  auto* doubtBox = new QGroupBox(QStringLiteral("Rows in doubt"), split);
  auto* doubtLayout = new QVBoxLayout(doubtBox);
  inDoubt_ = new QListWidget(doubtBox);
  inDoubt_->setObjectName(QStringLiteral("inDoubt"));
  inDoubt_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  inDoubt_->setFocusPolicy(Qt::NoFocus);
  release_ = new QPushButton(QStringLiteral("Release…"), doubtBox);
  release_->setFocusPolicy(Qt::NoFocus);
  doubtLayout->addWidget(inDoubt_);
  doubtLayout->addWidget(release_);
  split->addWidget(logBox);
  split->addWidget(doubtBox);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  layout->addWidget(split, 2);

  Name(planTitle_, QStringLiteral("Plan"), QString());
  Name(start_, QStringLiteral("Start"), QStringLiteral("Start every port (Space)"));
  Name(stop_, QStringLiteral("Stop"),
       QStringLiteral("Stop every port once its device is finished (Esc)"));
  Name(export_, QStringLiteral("Export…"), QStringLiteral("Save the plan's state as CSV"));
  Name(changePlan_, QStringLiteral("Change plan…"),
       QStringLiteral("Close this plan and go back to the start panel"));
  Name(soundOn_, QStringLiteral("Sound"), QStringLiteral("A sound on each done and failed device"));
  Name(totalsBox_, QStringLiteral("Totals"), QString());
  Name(totalsText_, QStringLiteral("Totals text"), QString());
  Name(progress_, QStringLiteral("Progress"), QString());
  Name(log_, QStringLiteral("Events"), QStringLiteral("The stations' events, latest last"));
  Name(inDoubt_, QStringLiteral("Rows in doubt"),
       QStringLiteral("Rows whose device was written but not verified"));
  Name(release_, QStringLiteral("Release…"),
       QStringLiteral("Make the selected rows in doubt pending again, after confirmation"));

  connect(start_, &QPushButton::clicked, this, &StationWindow::StartRun);
  connect(stop_, &QPushButton::clicked, this, &StationWindow::StopRun);
  connect(changePlan_, &QPushButton::clicked, this, &StationWindow::BackToStartPanel);
  connect(soundOn_, &QCheckBox::toggled, this, [this](bool on) { sounds.enabled = on; });
  connect(export_, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export the plan's state"), QStringLiteral("station-export.csv"),
        QStringLiteral("CSV (*.csv)"));
    if (!path.isEmpty()) ExportTo(path);
  });
  connect(release_, &QPushButton::clicked, this, [this] {
    std::vector<int> rows;
    for (QListWidgetItem* item : inDoubt_->selectedItems())
      rows.push_back(item->data(Qt::UserRole).toInt());
    if (rows.empty()) {
      for (int i = 0; i < inDoubt_->count(); ++i)
        rows.push_back(inDoubt_->item(i)->data(Qt::UserRole).toInt());
    }
    if (!rows.empty()) ReleaseRows(rows);
  });
  UpdateButtons();
  return page;
}

void StationWindow::FillPortList() {
  std::vector<std::string> ticked;
  for (int i = 0; i < portList_->count(); ++i) {
    if (portList_->item(i)->checkState() == Qt::Checked) {
      ticked.push_back(portList_->item(i)->data(Qt::UserRole).toString().toStdString());
    }
  }
  const bool first = portList_->count() == 0 && ticked.empty();
  portList_->clear();
  for (const WatchedPort& p : watch_->Ports()) {
    auto* item = new QListWidgetItem(p.Text(), portList_);
    item->setData(Qt::UserRole, QString::fromStdString(p.entry.devicePath));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    bool on = std::find(ticked.begin(), ticked.end(), p.entry.devicePath) != ticked.end();
    if (first) {
      for (const std::string& given : choice_.ports) {
        on = on || given == p.entry.devicePath || given == p.label.toStdString();
      }
    }
    item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    item->setData(Qt::AccessibleTextRole, p.Text());
    item->setData(Qt::AccessibleDescriptionRole,
                  on ? QStringLiteral("ticked") : QStringLiteral("not ticked"));
  }
}

void StationWindow::ListLedgerPlans() {
  const std::string ledger = ledger_->text().trimmed().toStdString();
  if (ledger.empty()) return;
  useLedger_->setChecked(true);
  InBackground<Outcome<std::vector<std::string>>>(
      this, Guarded<std::vector<std::string>>([source = source_, ledger] {
        return source->LedgerPlans(ledger);
      }),
      [this](const Outcome<std::vector<std::string>>& got) {
        startError_->setText(got.error);
        startError_->setAccessibleDescription(got.error);
        const QString current = ledgerPlan_->currentText();
        ledgerPlan_->clear();
        for (const std::string& name : got.value)
          ledgerPlan_->addItem(QString::fromStdString(name));
        if (!current.isEmpty()) ledgerPlan_->setEditText(current);
      });
}

std::vector<PortRef> StationWindow::ChosenPorts(QString& error) const {
  std::vector<PortRef> ports;
  for (int i = 0; i < portList_->count(); ++i) {
    const QListWidgetItem* item = portList_->item(i);
    if (item->checkState() != Qt::Checked) continue;
    const std::string path = item->data(Qt::UserRole).toString().toStdString();
    for (const WatchedPort& p : watch_->Ports()) {
      if (p.entry.devicePath == path) ports.push_back({p.label.toStdString(), path});
    }
  }
  // Ports named on the command line that the list does not show (a path
  // that is not there yet) keep their name.
  for (const std::string& given : choice_.ports) {
    const bool listed =
        std::any_of(watch_->Ports().begin(), watch_->Ports().end(), [&](const WatchedPort& p) {
          return given == p.entry.devicePath || given == p.label.toStdString();
        });
    if (!listed && given.rfind('/', 0) == 0) ports.push_back({given, given});
    if (!listed && given.rfind('/', 0) != 0) {
      error = QStringLiteral("%1 names no port present").arg(QString::fromStdString(given));
    }
  }
  if (ports.empty() && error.isEmpty()) error = QStringLiteral("tick at least one port");
  return ports;
}

void StationWindow::OpenChosen() {
  if (Running()) return;
  QString error;
  std::vector<PortRef> ports = ChosenPorts(error);
  const bool ledger = useLedger_->isChecked();
  const std::string planFile = planFile_->text().trimmed().toStdString();
  const std::string settings = settingsFile_->text().trimmed().toStdString();
  const std::string ledgerPath = ledger_->text().trimmed().toStdString();
  const std::string planName = ledgerPlan_->currentText().trimmed().toStdString();
  std::string station = stationName_->text().trimmed().toStdString();
  if (station.empty()) station = QHostInfo::localHostName().toStdString();
  if (error.isEmpty() && !ledger && planFile.empty()) error = QStringLiteral("choose a plan file");
  if (error.isEmpty() && ledger && (ledgerPath.empty() || planName.empty())) {
    error = QStringLiteral("name the ledger and its plan");
  }
  if (!error.isEmpty()) {
    startError_->setText(error);
    startError_->setAccessibleDescription(error);
    emit opened(error);
    return;
  }
  open_->setEnabled(false);
  startError_->setText(QStringLiteral("Opening…"));
  InBackground<Outcome<OpenedPlan>>(
      this,
      Guarded<OpenedPlan>(
          [source = source_, ledger, planFile, settings, ledgerPath, planName, station, ports] {
            return ledger ? source->OpenLedger(ledgerPath, planName, station, ports)
                          : source->OpenPlanFile(planFile, settings, ports);
          }),
      [this, ports](const Outcome<OpenedPlan>& got) {
        open_->setEnabled(true);
        startError_->setText(got.error);
        startError_->setAccessibleDescription(got.error);
        if (got.error.isEmpty()) ShowOpened(got.value, ports);
        emit opened(got.error);
      });
}

void StationWindow::ShowOpened(OpenedPlan plan, const std::vector<PortRef>& ports) {
  plan_ = std::move(plan);
  ports_ = ports;
  planTitle_->setText(QString::fromStdString(plan_.title));
  planTitle_->setAccessibleDescription(planTitle_->text());
  for (auto& [label, tile] : tiles_) delete tile;
  tiles_.clear();
  const int columns =
      std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(ports.size())))));
  int i = 0;
  for (const PortRef& port : ports) {
    auto* tile = new PortTile(port, tileGrid_->parentWidget());
    tileGrid_->addWidget(tile, i / columns, i % columns);
    tiles_[port.label] = tile;
    ++i;
  }
  totals_ = TotalsModel{};
  RefreshCounts();
  RefreshInDoubt();
  pages_->setCurrentIndex(1);
  watch_->SetActive(false);  // the list is not seen while the tiles are
  setWindowTitle(QStringLiteral("Q7R4 Station — %1").arg(planTitle_->text()));
  UpdateButtons();
}

void StationWindow::StartRun() {
  if (!plan_.queue || Running()) return;
  delete run_;
  run_ = new StationRun(plan_.queue, *source_, options_, this);
  connect(run_, &StationRun::stationEvent, this, &StationWindow::ShowEvent);
  connect(run_, &StationRun::finished, this, &StationWindow::RunEnded);
  totals_.StartRun(std::chrono::system_clock::now());
  run_->Start(ports_);
  log_->appendPlainText(QStringLiteral("Started on %1 port(s)").arg(ports_.size()));
  UpdateButtons();
  RefreshTotals();
}

void StationWindow::StopRun() {
  if (!Running() || run_->Stopping()) return;
  run_->Stop();
  log_->appendPlainText(QStringLiteral("Stopping: each port ends once its device is finished"));
  UpdateButtons();
}

bool StationWindow::Running() const { return run_ != nullptr && run_->Running(); }

PortTile* StationWindow::Tile(const std::string& label) const {
  const auto it = tiles_.find(label);
  return it == tiles_.end() ? nullptr : it->second;
}

void StationWindow::ShowEvent(const StationEvent& event) {
  if (PortTile* tile = Tile(event.port.label)) tile->Apply(event);
  totals_.Apply(event);
  // The tiles, the log and the totals are brought up to date at most ten
  // times a second: a fast line sends hundreds of events a second.
  pendingLog_ << LogLine(event);
  if (!refresh_->isActive()) refresh_->start();
  if (event.state == PortState::Done) Play(Sounds::Kind::Done);
  if (event.state == PortState::Failed) Play(Sounds::Kind::Failed);
  if (event.counts && event.counts->inDoubt != shownInDoubt_) RefreshInDoubt();
  emit eventShown(event);
}

void StationWindow::Play(Sounds::Kind kind) {
  if (sounds.enabled && sounds.play) sounds.play(kind);
}

void StationWindow::RefreshTotals() {
  const auto now = std::chrono::system_clock::now();
  const QString text = totals_.Description(now);
  totalsText_->setText(text);
  totalsText_->setAccessibleDescription(text);
  totalsBox_->setAccessibleDescription(text);
  progress_->setValue(totals_.ProgressPermille());
  progress_->setAccessibleDescription(
      QStringLiteral("%1 of %2 rows done").arg(totals_.Counts().done).arg(totals_.Counts().rows));
}

void StationWindow::RefreshCounts() {
  auto queue = plan_.queue;
  if (!queue) return;
  InBackground<Outcome<engine::QueueCounts>>(
      this, Guarded<engine::QueueCounts>([queue] { return queue->Count(); }),
      [this](const Outcome<engine::QueueCounts>& got) {
        if (!got.error.isEmpty()) {
          log_->appendPlainText(
              QStringLiteral("The plan's counts cannot be read: %1").arg(got.error));
          return;
        }
        totals_.SetCounts(got.value);
        RefreshTotals();
      });
}

void StationWindow::RefreshInDoubt() {
  auto queue = plan_.queue;
  if (!queue) return;
  InBackground<Outcome<std::vector<engine::RowStatus>>>(
      this, Guarded<std::vector<engine::RowStatus>>([queue] { return queue->InDoubt(); }),
      [this](const Outcome<std::vector<engine::RowStatus>>& got) {
        if (!got.error.isEmpty()) {
          log_->appendPlainText(
              QStringLiteral("The rows in doubt cannot be read: %1").arg(got.error));
          return;
        }
        inDoubt_->clear();
        for (const engine::RowStatus& row : got.value) {
          QString text = QStringLiteral("row %1").arg(row.row);
          if (!row.port.label.empty())
            text += QStringLiteral("  %1").arg(QString::fromStdString(row.port.label));
          if (!row.station.empty())
            text += QStringLiteral(" at %1").arg(QString::fromStdString(row.station));
          if (row.serial) text += QStringLiteral("  serial %1").arg(*row.serial);
          if (!row.message.empty())
            text += QStringLiteral("  %1").arg(QString::fromStdString(row.message));
          auto* item = new QListWidgetItem(text, inDoubt_);
          item->setData(Qt::UserRole, row.row);
          item->setData(Qt::AccessibleTextRole, text);
        }
        shownInDoubt_ = static_cast<int>(got.value.size());
        inDoubt_->setAccessibleDescription(
            got.value.empty() ? QStringLiteral("no row in doubt")
                              : QStringLiteral("%1 rows in doubt").arg(got.value.size()));
        UpdateButtons();
        emit inDoubtShown();
      });
}

void StationWindow::ExportTo(const QString& path) {
  auto exportCsv = plan_.exportCsv;
  if (!exportCsv) {
    emit exported(QStringLiteral("no plan is open"));
    return;
  }
  const std::string target = QFile::encodeName(path).toStdString();
  InBackground<Outcome<bool>>(
      this, Guarded<bool>([exportCsv, target] {
        AtomicWriteFile(target, exportCsv());
        return true;
      }),
      [this, path](const Outcome<bool>& got) {
        log_->appendPlainText(got.error.isEmpty()
                                  ? QStringLiteral("Exported the plan's state to %1").arg(path)
                                  : QStringLiteral("Export to %1 failed: %2").arg(path, got.error));
        if (!got.error.isEmpty() && showError) showError(got.error);
        emit exported(got.error);
      });
}

void StationWindow::ReleaseRows(const std::vector<int>& rows) {
  auto queue = plan_.queue;
  if (!queue || rows.empty()) return;
  const QString list = RowsText(rows);
  const QString question =
      QStringLiteral(
          "Release row%1 %2?\n\nOnly when no device holds %3: a released row is "
          "written to the next device that comes.")
          .arg(rows.size() == 1 ? QString() : QStringLiteral("s"), list,
               rows.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"));
  if (!confirm || !confirm(QStringLiteral("Release rows in doubt"), question)) {
    emit released(QStringLiteral("not released"));
    return;
  }
  InBackground<Outcome<bool>>(
      this, Guarded<bool>([queue, rows] {
        queue->Release(rows);
        return true;
      }),
      [this, list](const Outcome<bool>& got) {
        log_->appendPlainText(
            got.error.isEmpty()
                ? QStringLiteral("Released rows %1").arg(list)
                : QStringLiteral("Release of rows %1 refused: %2").arg(list, got.error));
        if (!got.error.isEmpty() && showError) showError(got.error);
        RefreshCounts();
        RefreshInDoubt();
        emit released(got.error);
      });
}

void StationWindow::RunEnded() {
  log_->appendPlainText(QStringLiteral("Every port has stopped"));
  UpdateButtons();
  RefreshCounts();
  RefreshInDoubt();
  emit runFinished();
  if (closeAfterStop_) close();
}

void StationWindow::BackToStartPanel() {
  if (Running()) return;
  delete run_;
  run_ = nullptr;
  plan_ = OpenedPlan{};  // the report's lock goes with its queue
  for (auto& [label, tile] : tiles_) delete tile;
  tiles_.clear();
  inDoubt_->clear();
  log_->clear();
  watch_->SetActive(true);
  pages_->setCurrentIndex(0);
  setWindowTitle(QStringLiteral("Q7R4 Station"));
  UpdateButtons();
}

void StationWindow::UpdateButtons() {
  const bool running = Running();
  changePlan_->setEnabled(!running);
  start_->setEnabled(plan_.queue && !running);
  stop_->setEnabled(running && !run_->Stopping());
  export_->setEnabled(static_cast<bool>(plan_.exportCsv));
  release_->setEnabled(inDoubt_->count() > 0);
}

// Labels of the forms and boxes that carry no name of their own are named
// and described by their text, so that every control reads as labelled.
void StationWindow::NameTheRest() {
  for (QLabel* label : findChildren<QLabel*>()) {
    if (label->accessibleName().isEmpty()) Name(label, label->text(), label->text());
  }
  for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
    if (button->accessibleName().isEmpty()) Name(button, button->text(), button->text());
  }
  for (QGroupBox* box : findChildren<QGroupBox*>()) {
    if (box->accessibleName().isEmpty()) Name(box, box->title(), box->title());
  }
}

void StationWindow::ToggleFullScreen() {
  if (isFullScreen()) {
    showNormal();
  } else {
    showFullScreen();
  }
}

void StationWindow::closeEvent(QCloseEvent* event) {
  if (!Running()) {
    event->accept();
    return;
  }
  const std::vector<PortRef> inFlight = run_->InFlight();
  if (!inFlight.empty() && !closeAfterStop_) {
    QStringList labels;
    for (const PortRef& p : inFlight) labels << QString::fromStdString(p.label);
    const QString text =
        QStringLiteral(
            "Devices are being written on %1.\n\nStop once they are finished, then close?")
            .arg(labels.join(QStringLiteral(", ")));
    if (!confirm || !confirm(QStringLiteral("Close the station"), text)) {
      event->ignore();
      return;
    }
  }
  // Nothing is abandoned: the ports stop at their boundary, then the window
  // closes.
  closeAfterStop_ = true;
  StopRun();
  event->ignore();
}

}  // namespace q7r4::station
