#pragma once

// The station window: a start panel to choose the plan (a plan file or a
// ledger) and the ports, then one large tile per port, the plan's totals,
// Start and Stop, the event log and the rows in doubt. It writes nothing to
// a device itself: the engine's stations do, on their own threads, and the
// window shows their events.

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/station.h"
#include "station/plan_source.h"
#include "station/port_watch.h"
#include "station/station_view.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTimer;
class QGridLayout;

namespace q7r4::station {

class StationRun;

// What the command line chose; empty parts are asked on the start panel.
struct StartChoice {
  std::string planFile;  // PLAN.csv
  std::string ledger;    // --ledger
  std::string ledgerPlan;
  std::string stationName;  // --station; the host name when empty
  std::string settingsFile = "trovix1.ini";
  std::vector<std::string> ports;  // --ports, as given: COM1 or a path
};

// One port's tile: the port's name, the state in a word and a colour, the
// row's identity and, on a failure, the failure and its cause.
class PortTile : public QWidget {
  Q_OBJECT
 public:
  explicit PortTile(const engine::PortRef& port, QWidget* parent = nullptr);
  // Takes the event into the tile's state; Refresh shows it.
  void Apply(const engine::StationEvent& event);
  void Refresh();
  const TileShow& Show() const { return model_.Show(); }

 private:
  void Paint();

  void paintEvent(QPaintEvent* event) override;

  engine::PortRef port_;
  TileModel model_;
  bool painted_ = false;
  bool dirty_ = false;  // an event not yet shown
  Tone tone_ = Tone::Neutral;
  QLabel* name_ = nullptr;
  QLabel* headline_ = nullptr;
  QLabel* details_ = nullptr;
  QLabel* failure_ = nullptr;
  QProgressBar* busy_ = nullptr;
};

// The sounds of done and failed devices: one short tone for done, three for
// a failure. The player may be replaced (tests count the calls).
struct Sounds {
  enum class Kind { Done, Failed };
  bool enabled = true;
  std::function<void(Kind)> play;
};

class StationWindow : public QMainWindow {
  Q_OBJECT
 public:
  StationWindow(std::unique_ptr<PlanSource> source, std::unique_ptr<PortDiscovery> discovery,
                StartChoice choice, engine::StationOptions options, QWidget* parent = nullptr);
  ~StationWindow() override;

  // Asks a yes/no question; tests answer it themselves.
  std::function<bool(const QString& title, const QString& text)> confirm;
  // Shows an error.
  std::function<void(const QString& text)> showError;
  Sounds sounds;

  // Opens the plan of the start panel (or of the command line) with the
  // ticked ports; the run page shows their tiles. Returns at once: the
  // queue is opened off the window's thread; opened() follows.
  void OpenChosen();
  // Start and Stop, as their buttons and keys.
  void StartRun();
  void StopRun();
  // Writes the plan's state as CSV to `path`, replaced atomically; exported()
  // follows with an empty text or the error.
  void ExportTo(const QString& path);
  // Releases the rows after asking; released() follows.
  void ReleaseRows(const std::vector<int>& rows);

  bool Running() const;
  PortTile* Tile(const std::string& label) const;
  const TotalsModel& Totals() const { return totals_; }
  PortWatch& Ports() { return *watch_; }

 public slots:
  // An engine event, in the window's thread.
  void ShowEvent(const q7r4::engine::StationEvent& event);

 signals:
  void opened(const QString& error);
  // After an engine event was shown.
  void eventShown(const q7r4::engine::StationEvent& event);
  void runFinished();
  void exported(const QString& error);
  void released(const QString& error);
  void inDoubtShown();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* BuildStartPanel();
  QWidget* BuildRunPage();
  void FillPortList();
  void ListLedgerPlans();
  void ShowOpened(OpenedPlan plan, const std::vector<engine::PortRef>& ports);
  std::vector<engine::PortRef> ChosenPorts(QString& error) const;
  void RefreshTotals();
  void RefreshInDoubt();
  void RefreshCounts();
  void RunEnded();
  void Play(Sounds::Kind kind);
  void ToggleFullScreen();
  void UpdateButtons();
  void NameTheRest();
  void BackToStartPanel();

  // Shared with the work started off the window's thread, which may end
  // after the window.
  std::shared_ptr<PlanSource> source_;
  StartChoice choice_;
  engine::StationOptions options_;
  std::unique_ptr<PortWatch> watch_;
  OpenedPlan plan_;
  std::vector<engine::PortRef> ports_;
  StationRun* run_ = nullptr;
  bool closeAfterStop_ = false;
  TotalsModel totals_;
  std::map<std::string, PortTile*> tiles_;
  int shownInDoubt_ = -1;
  QStringList pendingLog_;     // event lines not yet in the log pane
  QTimer* refresh_ = nullptr;  // brings the log and the totals up to date

  QStackedWidget* pages_ = nullptr;
  // Start panel.
  QRadioButton* usePlanFile_ = nullptr;
  QRadioButton* useLedger_ = nullptr;
  QLineEdit* planFile_ = nullptr;
  QLineEdit* settingsFile_ = nullptr;
  QLineEdit* ledger_ = nullptr;
  QComboBox* ledgerPlan_ = nullptr;
  QLineEdit* stationName_ = nullptr;
  QListWidget* portList_ = nullptr;
  QPushButton* open_ = nullptr;
  QLabel* startError_ = nullptr;
  // Run page.
  QLabel* planTitle_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* export_ = nullptr;
  QPushButton* changePlan_ = nullptr;
  QCheckBox* soundOn_ = nullptr;
  QGridLayout* tileGrid_ = nullptr;
  QFrame* totalsBox_ = nullptr;
  QLabel* totalsText_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QListWidget* inDoubt_ = nullptr;
  QPushButton* release_ = nullptr;
};

}  // namespace q7r4::station
