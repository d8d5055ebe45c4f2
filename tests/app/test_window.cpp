// The main window against a fake backend: design, keyboard order, the About
// panel, the status lines and how the window applies an exchange's outcome.
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QTest>
#include <stdexcept>

#include "app/main_window.h"
#include "types/field_table.h"

using namespace q7r4;

namespace {

// Hands the window fixed settings and ports, records each click and answers
// it with a prepared outcome.
struct FakeBackend : WindowBackend {
  // One recorded call to ButtonWriteClick: the field texts the window collected, the port list
  // entry text, and whether the Write button (true) or Read asked for it.
  struct Click {
    FieldTexts fields;
    std::string entry;
    bool writeMode = false;
  };
  FieldTexts settings;
  std::vector<PortEntry> ports;
  // What SelectedPortIndex answers. It is this index when below the port count, so an index equal
  // to or past the count gives -1, and a negative value passes through as it is.
  int selected = 0;
  std::vector<ExchangeOutcome> answers;  // taken front first
  std::string throwText;                 // when set, the click throws this
  std::vector<std::string> unopened;     // password fields whose stored line did not open
  // Every call the window made, in order, including calls that then throw.
  std::vector<Click> clicks;

  // Each read hands back a copy of the settings as the test left them before Build.
  FieldTexts ReadSettingsFile() override { return settings; }
  std::vector<PortEntry> EnumComPorts() override { return ports; }
  int SelectedPortIndex(int portCount) const override {
    return selected < portCount ? selected : -1;
  }
  // Control names such as "EditGPRSP" whose stored password line did not open.
  std::vector<std::string> UnopenedPasswordFields() const override { return unopened; }
  ExchangeOutcome ButtonWriteClick(const FieldTexts& fields, std::string_view entry, bool writeMode,
                                   const LocalDateTime&) override {
    // Recorded before the throw, so a test sees both the call and the error it caused.
    clicks.push_back({fields, std::string(entry), writeMode});
    if (!throwText.empty()) throw std::runtime_error(throwText);
    // Once the prepared answers run out, each further click gets a default-constructed outcome.
    if (answers.empty()) return {};
    ExchangeOutcome next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
};

// The settings the fake reads in most tests. FieldsComeFromSettingsAndGoBackAsBytes compares the
// window's collected texts against these field by field.
FieldTexts DefaultTexts() {
  FieldTexts f;
  f.EditIP = "255.255.255.255";
  f.EditPort = "0";
  f.EditLogin = "login";
  f.EditAPN = "internet";
  f.EditSerial = "0";
  f.EditLocal = f.EditGate = "255.255.255.255";
  f.EditId1 = "025100";
  f.EditSid1 = "10100";
  f.EditId2 = "020910";
  f.EditSid2 = "10100";
  f.EditId3 = "000000";
  f.EditSid3 = "10101";
  f.EditId4 = "FFFFFF";
  f.EditSid4 = "10102";
  f.EditMAC = "FFFFFFFFFFFF";
  f.EditDNS1 = "8.8.8.8";
  f.EditDNS2 = "8.8.4.4";
  f.EditDate = "01.06.09";
  return f;
}

// A list entry as the port list shows it: Port(2, "ttyS0") gives text "COM2 (ttyS0)" and path
// "/dev/ttyS0"; manufacturer and serial number stay empty.
PortEntry Port(int n, const char* dev, const char* description = "") {
  PortEntry p;
  p.number = n;
  p.text = "COM" + std::to_string(n) + " (" + dev + ")";
  p.devicePath = std::string("/dev/") + dev;
  p.description = description;
  return p;
}

// The control of the field a person calls `label` ("GprsPassw").
std::string FindFieldByLabel(const std::string& label) {
  // Scans the whole table; a label that is not in it gives an empty name.
  for (const FieldInfo& f : kFieldTable)
    if (f.label == label) return std::string(f.controlName);
  return {};
}

// A successful read, used as a baseline. Its two status lines are what later tests expect to
// survive a message box or a failed click, and its reachedPort clears a port-failure tooltip.
ExchangeOutcome ReadOk() {
  ExchangeOutcome o;
  o.labelInf = "Read OK  Ver: 0103 (Q7R4)  ID: 1234 Ser: 258";
  o.labelInf1 = "Usr: 000100AB   DL: 0005   DT: 0A0B0C";
  o.reachedPort = true;
  // An empty LinkError has cause None: the port was reached and nothing failed.
  o.linkError = LinkError{};
  return o;
}

}  // namespace

// Builds a fresh TForm1 over a FakeBackend for each test and checks it through its child controls,
// found by object name, and through the texts it would show in message boxes.
class TestWindow : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void ControlDesign_data();
  void ControlDesign();
  void CaptionsEndBeforeTheirFields();
  void TabOrderFollowsTheDesign();
  void FixedSizeWithoutMaximise();
  void PasswordsAreMasked();

  void AboutToggles();
  void DoubleClickSetsFixedNumber();

  void StartUpSelectsPort_data();
  void StartUpSelectsPort();
  void PortEntriesCarryTooltips();
  void ClosedPortListShowsWholeEntry();
  void FieldsComeFromSettingsAndGoBackAsBytes();

  void SenderNameChoosesMode();
  void MessageBoxLeavesStatusLines();
  void FailedClickKeepsSecondLine();
  void EscapedErrorIsShownAndWindowStaysUsable();
  void PortFailureExplainedInTooltip();
  void FailedFieldHintedAndFocused_data();
  void FailedFieldHintedAndFocused();
  void UnopenedPasswordGuardsWrite_data();
  void UnopenedPasswordGuardsWrite();

  void TypedCharacterOutsideCodePageIsRefused_data();
  void TypedCharacterOutsideCodePageIsRefused();

 private:
  // Stops the whole run with qFatal when the control is missing, so a renamed control fails at
  // once with its name instead of through a null pointer.
  template <typename T = QWidget>
  T* Child(const char* name) {
    auto* w = form->findChild<T*>(QLatin1String(name));
    if (w == nullptr) qFatal("no control %s", name);
    return w;
  }
  void Build();

  // Still points at the backend after Build moves pending into the window, so tests keep steering
  // and inspecting it; from then on the window owns it.
  FakeBackend* fake = nullptr;
  std::unique_ptr<FakeBackend> pending;
  std::unique_ptr<TForm1> form;
  // Texts the window would show in a message box, caught through its showMessage hook, so no modal
  // dialog waits for input.
  QStringList messages;
};

void TestWindow::init() {
  // Each test starts with a new backend that holds DefaultTexts. It waits in pending until Build,
  // so a test can change it first.
  pending = std::make_unique<FakeBackend>();
  pending->settings = DefaultTexts();
  fake = pending.get();
  messages.clear();
  form.reset();
}

void TestWindow::cleanup() {
  // The window goes first; it owns the backend once built, and pending then holds nothing.
  form.reset();
  pending.reset();
}

void TestWindow::Build() {
  // Ownership of the backend passes to the window here; afterwards only fake reaches it.
  form = std::make_unique<TForm1>(std::move(pending));
  form->showMessage = [this](const QString& text) { messages << text; };
}

void TestWindow::ControlDesign_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("geometry");  // width -1: a label that takes its text's size
  QTest::addColumn<QString>("text");

  struct Row {
    const char* name;
    int x, y, w, h;
    const char* text;
  };
  // Positions are relative to the parent: Memo1's 8,16 lie inside GroupBox1, not the window.
  const Row rows[] = {
      {"Label1", 0, 8, -1, -1, "COMPort:"},
      {"ComboBox1", 64, 8, 81, 21, ""},
      {"ButtonTest", 152, 8, 41, 22, "Read"},
      {"ButtonWrite", 200, 8, 41, 22, "Write"},
      {"ButtonHelp", 248, 8, 41, 22, "About"},
      {"Label2", 8, 40, -1, -1, "Server IP:"},
      {"EditIP", 64, 32, 105, 21, ""},
      {"Label3", 184, 40, -1, -1, "Port:"},
      {"EditPort", 216, 32, 73, 21, ""},
      {"Label4", 8, 64, -1, -1, "Login:"},
      {"EditLogin", 64, 56, 225, 21, ""},
      {"Label5", 8, 88, -1, -1, "Password:"},
      {"EditPassword", 64, 80, 225, 21, ""},
      {"Label6", 8, 112, -1, -1, "Gprs APN:"},
      {"EditAPN", 64, 104, 225, 21, ""},
      {"Label26", 8, 136, -1, -1, "GprsLogin:"},
      {"EditGPRSL", 64, 128, 225, 21, ""},
      {"Label27", 8, 160, -1, -1, "GprsPassw:"},
      {"EditGPRSP", 64, 152, 225, 21, ""},
      {"Label7", 8, 184, -1, -1, "Serial:"},
      {"EditSerial", 64, 176, 225, 21, ""},
      {"Label23", 8, 208, -1, -1, "Domain:"},
      {"EditDOM", 64, 200, 225, 21, ""},
      {"Label24", 8, 232, -1, -1, "DNS1-2:"},
      {"EditDNS1", 64, 224, 105, 21, ""},
      {"Label25", 174, 226, -1, -1, "-"},
      {"EditDNS2", 184, 224, 105, 21, ""},
      {"Label8", 8, 256, -1, -1, "Local IP:"},
      {"EditLocal", 64, 248, 225, 21, ""},
      {"Label9", 8, 280, -1, -1, "Gate IP:"},
      {"EditGate", 64, 272, 225, 21, ""},
      {"Label22", 8, 304, -1, -1, "MAC:"},
      {"EditMAC", 64, 296, 225, 21, "FFFFFFFFFFFF"},
      {"LabelInf", 8, 328, -1, -1, "Ready..."},
      {"LabelInf1", 8, 352, -1, -1, ""},
      {"GroupBox1", 0, 32, 289, 337, "About:"},
      {"Memo1", 8, 16, 273, 313, ""},
  };
  // One data row per control, named after it, so a failure names the control.
  for (const Row& r : rows) {
    QTest::newRow(r.name) << QString::fromLatin1(r.name) << QRect(r.x, r.y, r.w, r.h)
                          << QString::fromLatin1(r.text);
  }
}

// Fields hold their design texts here: the settings leave them empty.
void TestWindow::ControlDesign() {
  QFETCH(QString, name);
  QFETCH(QRect, geometry);
  QFETCH(QString, text);
  // With every setting empty but the MAC, each field shows exactly the row's text: empty, or
  // FFFFFFFFFFFF for the MAC.
  fake->settings = FieldTexts{};
  fake->settings.EditMAC = "FFFFFFFFFFFF";
  Build();

  QWidget* w = form->findChild<QWidget*>(name);
  QVERIFY2(w != nullptr, qPrintable(name));
  QCOMPARE(w->pos(), geometry.topLeft());
  // Width -1 marks a label: only its position is fixed here, and its size is compared with its
  // size hint below.
  if (geometry.width() >= 0) QCOMPARE(w->size(), geometry.size());

  QString shown;
  if (auto* label = qobject_cast<QLabel*>(w)) {
    shown = label->text();
    QCOMPARE(label->size(), label->sizeHint());  // grows to fit its text
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    shown = edit->text();
  } else if (auto* button = qobject_cast<QPushButton*>(w)) {
    shown = button->text();
  } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
    shown = box->title();
  } else if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) {
    shown = memo->toPlainText();
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    // The list has no text to compare. With no ports nothing is selected and the placeholder
    // shows, so shown stays empty and matches the row.
    QCOMPARE(combo->currentIndex(), -1);
    QCOMPARE(combo->placeholderText(), QStringLiteral("Not selected"));
  }
  QCOMPARE(shown, text);
}

// With the window's font every caption ends before the field it names, and
// the bold dash stands between the two name server fields.
void TestWindow::CaptionsEndBeforeTheirFields() {
  Build();
  int checked = 0;
  for (QLabel* label : form->findChildren<QLabel*>()) {
    QWidget* field = label->buddy();
    // Counts only labels with a buddy, and skips pairs where the label lies below or to the right
    // of its field, so only captions standing before a field are checked.
    if (field == nullptr || field->y() > label->y() || label->x() > field->x()) continue;
    QVERIFY2(label->geometry().right() < field->x(),
             qPrintable(label->objectName() + " runs into " + field->objectName()));
    ++checked;
  }
  QCOMPARE(checked, 15);  // every caption of the window was looked at
  const QRect dash = Child<QLabel>("Label25")->geometry();
  QVERIFY(dash.left() > Child("EditDNS1")->geometry().right());
  QVERIFY(dash.right() < Child("EditDNS2")->x());
  QVERIFY(Child<QLabel>("Label25")->font().bold());
  // pixelSize is -1 for a font given in points, so these checks also require the fonts to be set
  // in pixels.
  QCOMPARE(Child<QLabel>("Label25")->font().pixelSize(), 16);
  QCOMPARE(form->font().pixelSize(), 11);

  // The port list's field holds its initial text uncut.
  auto* combo = Child<QComboBox>("ComboBox1");
  QStyleOptionComboBox option;
  option.initFrom(combo);
  // The edit area of the closed list leaves out the frame and the arrow; the placeholder has to
  // fit within what remains.
  const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                     QStyle::SC_ComboBoxEditField, combo);
  QVERIFY(combo->fontMetrics().horizontalAdvance(QStringLiteral("Not selected")) <= field.width());
}

void TestWindow::TabOrderFollowsTheDesign() {
  Build();
  Child<QPushButton>("ButtonHelp")->click();  // the About panel's text area joins the order
  const QStringList expected = {"ComboBox1",   "EditIP",     "EditPort",     "ButtonTest",
                                "ButtonWrite", "EditLogin",  "EditPassword", "EditAPN",
                                "EditSerial",  "ButtonHelp", "Memo1",        "EditLocal",
                                "EditGate",    "EditMAC",    "EditDOM",      "EditDNS1",
                                "EditDNS2",    "EditGPRSL",  "EditGPRSP"};
  QStringList order;
  QWidget* w = Child("ComboBox1");
  // Walks the focus chain once round from the port list. Only named controls of this window that
  // take Tab focus are kept, which drops the window itself and unnamed inner widgets.
  do {
    if ((w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty() &&
        w->window() == form.get() && w != form.get()) {
      order << w->objectName();
    }
    w = w->nextInFocusChain();
  } while (w != Child("ComboBox1"));
  QCOMPARE(order, expected);

  // Labels take no part in it.
  for (QLabel* label : form->findChildren<QLabel*>()) {
    QVERIFY(!(label->focusPolicy() & Qt::TabFocus));
  }
}

void TestWindow::FixedSizeWithoutMaximise() {
  Build();
  QCOMPARE(form->windowTitle(), QStringLiteral("V Q7R4 (Build 0103)"));
  // Equal minimum and maximum fix the window at 289 by 366.
  QCOMPARE(form->minimumSize(), QSize(289, 366));
  QCOMPARE(form->maximumSize(), QSize(289, 366));
  QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
  QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
  // The icon is set once the event loop runs, in every size it comes in.
  QTRY_VERIFY(!form->windowIcon().isNull());
  QCOMPARE(form->windowIcon().availableSizes().size(), 5);
}

void TestWindow::PasswordsAreMasked() {
  Build();
  for (const char* name : {"EditPassword", "EditGPRSP"}) {
    QCOMPARE(Child<QLineEdit>(name)->echoMode(), QLineEdit::Password);
  }
  QCOMPARE(Child<QLineEdit>("EditLogin")->echoMode(), QLineEdit::Normal);
}

void TestWindow::AboutToggles() {
  Build();
  form->show();
  auto* about = Child<QPushButton>("ButtonHelp");
  auto* panel = Child<QGroupBox>("GroupBox1");
  QVERIFY(panel->isHidden());

  QTest::mouseClick(about, Qt::LeftButton);
  QVERIFY(panel->isVisible());
  QCOMPARE(about->text(), QStringLiteral("Work"));
  // It covers every row below the first, the status lines included.
  for (const char* name : {"EditIP", "EditMAC", "LabelInf", "LabelInf1"}) {
    QVERIFY2(panel->geometry().contains(Child(name)->geometry()), name);
    // childAt finding another widget at the centre shows the panel lies on top of the control, not
    // merely around it.
    QVERIFY(form->childAt(Child(name)->geometry().center()) != Child(name));
  }
  for (const char* name : {"ComboBox1", "ButtonTest", "ButtonWrite", "ButtonHelp"}) {
    QVERIFY(!panel->geometry().intersects(Child(name)->geometry()));
  }
  QCOMPARE(Child<QPlainTextEdit>("Memo1")->toPlainText(), QString());
  // Nothing of the covered rows shows through the panel.
  const QImage before = form->grab().toImage();
  Child<QLineEdit>("EditIP")->setText(QStringLiteral("8888888888888"));
  Child<QLabel>("LabelInf")->setText(QStringLiteral("########"));
  // Changing covered controls leaves the grabbed image identical, pixel for pixel.
  QCOMPARE(form->grab().toImage(), before);

  QTest::mouseClick(about, Qt::LeftButton);
  QVERIFY(panel->isHidden());
  QCOMPARE(about->text(), QStringLiteral("About"));
}

void TestWindow::DoubleClickSetsFixedNumber() {
  fake->answers = {ReadOk()};
  Build();
  form->show();
  // The read fills both status lines first, so the double click can be seen to leave the second
  // one unchanged.
  Child<QPushButton>("ButtonTest")->click();
  auto* inf = Child<QLabel>("LabelInf");
  QTest::mouseDClick(inf, Qt::LeftButton);
  QCOMPARE(inf->text(), QStringLiteral("100300"));
  QCOMPARE(Child<QLabel>("LabelInf1")->text(), QString::fromStdString(*ReadOk().labelInf1));
  QTest::mouseDClick(inf, Qt::LeftButton);
  QCOMPARE(inf->text(), QStringLiteral("100300"));
}

void TestWindow::StartUpSelectsPort_data() {
  QTest::addColumn<int>("portCount");
  QTest::addColumn<int>("line19");
  QTest::addColumn<int>("expected");
  QTest::newRow("no ports: none selected") << 0 << 0 << -1;
  QTest::newRow("line 19 names the third of three") << 3 << 2 << 2;
  // An index equal to the port count is out of range, and the fake answers -1.
  QTest::newRow("line 19 past the end") << 3 << 3 << -1;
  QTest::newRow("line 19 unreadable") << 3 << -1 << -1;
}

void TestWindow::StartUpSelectsPort() {
  QFETCH(int, portCount);
  QFETCH(int, line19);
  QFETCH(int, expected);
  const char* devices[] = {"ttyS0", "ttyS1", "ttyUSB0"};
  // Ports numbered from 1 in list order; devices holds three names, the most any row asks for.
  for (int i = 0; i < portCount; ++i) fake->ports.push_back(Port(i + 1, devices[i]));
  fake->selected = line19;
  Build();
  auto* combo = Child<QComboBox>("ComboBox1");
  QCOMPARE(combo->count(), portCount);
  QCOMPARE(combo->currentIndex(), expected);
  if (expected < 0) QCOMPARE(combo->currentText(), QString());
  // The index collected for the core matches the list, so -1 goes on when nothing is selected.
  QCOMPARE(form->CollectFieldTexts().ComboBox1Index, expected);
}

void TestWindow::PortEntriesCarryTooltips() {
  PortEntry usb = Port(1, "ttyUSB0", "CP2102 USB to UART Bridge");
  usb.manufacturer = "Silicon Labs";
  usb.serialNumber = "0001";
  fake->ports = {usb, Port(2, "ttyS0")};
  Build();
  auto* combo = Child<QComboBox>("ComboBox1");
  // Each item's tooltip role carries the device facts, while its visible text stays the short COM
  // entry.
  const QString tip = combo->itemData(0, Qt::ToolTipRole).toString();
  for (const char* part : {"CP2102 USB to UART Bridge", "Silicon Labs", "0001", "/dev/ttyUSB0"}) {
    QVERIFY2(tip.contains(QLatin1String(part)), part);
  }
  QCOMPARE(combo->itemText(0), QStringLiteral("COM1 (ttyUSB0)"));
}

// The Ident pairs and the date pass through untouched (the settings store
// decides the date), and Windows-1252 bytes come back as they went in.
void TestWindow::FieldsComeFromSettingsAndGoBackAsBytes() {
  // In Windows-1252 0xE9 is é and 0x80 is the euro sign, shown as U+00E9 and U+20AC.
  fake->settings.EditLogin = "Caf\xE9\x80";
  fake->settings.EditPassword = "p\x81w";  // unassigned byte
  fake->settings.EditSid3 = "10:01";
  fake->ports = {Port(1, "ttyS0")};
  Build();
  QCOMPARE(Child<QLineEdit>("EditLogin")->text(),
           QStringLiteral("Caf") + QChar(0xE9) + QChar(0x20AC));

  // The collected texts must hold the same bytes, the unassigned 0x81 included, and index 0 for
  // the single port, since the fake's selected defaults to 0.
  const FieldTexts sent = form->CollectFieldTexts();
  FieldTexts expected = DefaultTexts();
  expected.EditLogin = "Caf\xE9\x80";
  expected.EditPassword = "p\x81w";
  expected.EditSid3 = "10:01";
  expected.ComboBox1Index = 0;
  QVERIFY(sent == expected);
}

void TestWindow::SenderNameChoosesMode() {
  fake->ports = {Port(1, "ttyS0")};
  Build();
  Child<QPushButton>("ButtonTest")->click();
  Child<QPushButton>("ButtonWrite")->click();
  // Both buttons reach the same backend call, and only writeMode tells them apart.
  QCOMPARE(fake->clicks.size(), std::size_t{2});
  QVERIFY(!fake->clicks[0].writeMode);
  QVERIFY(fake->clicks[1].writeMode);
  // entry is the list text of the selected port, not its device path.
  QCOMPARE(fake->clicks[0].entry, std::string("COM1 (ttyS0)"));
  // A direct call without a button behind it is a Read.
  form->ButtonWriteClick();
  QVERIFY(!fake->clicks[2].writeMode);
}

void TestWindow::MessageBoxLeavesStatusLines() {
  ExchangeOutcome mac;
  mac.messageBox = "Error: bad MAC!";
  // The Write's outcome carries only a message box. It goes to messages, and the lines keep what
  // the read set.
  fake->answers = {ReadOk(), mac};
  Build();
  Child<QPushButton>("ButtonTest")->click();
  Child<QPushButton>("ButtonWrite")->click();
  QCOMPARE(messages, QStringList{"Error: bad MAC!"});
  QCOMPARE(Child<QLabel>("LabelInf")->text(), QString::fromStdString(*ReadOk().labelInf));
  QCOMPARE(Child<QLabel>("LabelInf1")->text(), QString::fromStdString(*ReadOk().labelInf1));
}

void TestWindow::FailedClickKeepsSecondLine() {
  ExchangeOutcome fail;
  fail.labelInf = "Error Login!";
  fake->answers = {ReadOk(), fail};
  Build();
  Child<QPushButton>("ButtonTest")->click();
  // An outcome with only labelInf set replaces the first line and keeps the read's second line.
  Child<QPushButton>("ButtonWrite")->click();
  QCOMPARE(Child<QLabel>("LabelInf")->text(), QStringLiteral("Error Login!"));
  QCOMPARE(Child<QLabel>("LabelInf1")->text(), QString::fromStdString(*ReadOk().labelInf1));
  QVERIFY(messages.isEmpty());
}

void TestWindow::EscapedErrorIsShownAndWindowStaysUsable() {
  // The fake throws from inside the click, as an error escaping the core would.
  fake->throwText = "Cannot create file \"trovix1.ini\": Permission denied";
  Build();
  Child<QPushButton>("ButtonWrite")->click();
  QCOMPARE(messages, QStringList{QString::fromStdString(fake->throwText)});
  QCOMPARE(Child<QLabel>("LabelInf")->text(), QStringLiteral("Ready..."));
  QVERIFY(QApplication::overrideCursor() == nullptr);  // the busy cursor is gone

  // The same window then handles a normal read, so the thrown error left nothing that blocks later
  // clicks.
  fake->throwText.clear();
  fake->answers = {ReadOk()};
  Child<QPushButton>("ButtonTest")->click();
  QCOMPARE(Child<QLabel>("LabelInf")->text(), QString::fromStdString(*ReadOk().labelInf));
}

// The tooltip explains a port failure, stays over a click that does not reach
// the port, and is cleared by the next one that does.
void TestWindow::PortFailureExplainedInTooltip() {
  ExchangeOutcome denied;
  denied.labelInf = "Error opening COMport!";
  denied.reachedPort = true;
  denied.linkError = LinkError{LinkError::Cause::PermissionDenied, 13, "Permission denied",
                               "/nonexistent/ttyQ7", "open"};
  denied.advice =
      "Permission denied on /nonexistent/ttyQ7 (Permission denied). The device belongs to the "
      "group \"dialout\". You are not a member of it: as root, run \"usermod -aG dialout "
      "$USER\", then log out and log in again.";
  ExchangeOutcome fieldError;
  fieldError.labelInf = "Error IP!";
  // Three clicks in turn. The port failure sets the tooltip, the field error that never reached
  // the port keeps it, and the read that reached the port clears it.
  fake->answers = {denied, fieldError, ReadOk()};
  Build();
  auto* inf = Child<QLabel>("LabelInf");
  auto* read = Child<QPushButton>("ButtonTest");

  read->click();
  QCOMPARE(inf->text(), QStringLiteral("Error opening COMport!"));
  // The advice as it came, wrapped to about the window's width.
  const QStringList lines = inf->toolTip().split(QLatin1Char('\n'));
  QVERIFY2(lines.size() > 1, qPrintable(inf->toolTip()));
  // Every wrapped line stays within 60 characters, the width this test allows.
  for (const QString& line : lines) QVERIFY2(line.size() <= 60, qPrintable(line));
  // Joining with single spaces gives the advice back exactly, so wrapping only turned spaces into
  // line breaks.
  QCOMPARE(lines.join(QLatin1Char(' ')), QString::fromStdString(denied.advice));
  read->click();
  QCOMPARE(inf->text(), QStringLiteral("Error IP!"));
  QVERIFY(!inf->toolTip().isEmpty());
  read->click();
  QVERIFY(inf->toolTip().isEmpty());
}

// The closed list cuts long entries: its tooltip gives the whole entry and
// what is known of the device, and follows the selection.
void TestWindow::ClosedPortListShowsWholeEntry() {
  PortEntry usb = Port(1, "ttyUSB0", "CP2102 USB to UART Bridge");
  usb.manufacturer = "Silicon Labs";
  usb.serialNumber = "0001";
  fake->ports = {usb, Port(2, "pts/4")};  // a port named by path only (Q7R4_PORTS)
  Build();
  auto* combo = Child<QComboBox>("ComboBox1");
  // The tooltip may be wrapped; line breaks become spaces so that phrases across a break still
  // match.
  const auto tip = [combo] { return combo->toolTip().replace(QLatin1Char('\n'), ' '); };
  for (const char* part :
       {"COM1 (ttyUSB0)", "CP2102 USB to UART Bridge", "Silicon Labs", "0001", "/dev/ttyUSB0"}) {
    QVERIFY2(tip().contains(QLatin1String(part)), qPrintable(tip()));
  }
  combo->setCurrentIndex(1);
  QVERIFY2(tip().contains(QLatin1String("COM2 (pts/4)")), qPrintable(tip()));
  QVERIFY2(tip().contains(QLatin1String("/dev/pts/4")), qPrintable(tip()));
  // After the selection changes, nothing of the first port's device is left in the tooltip.
  QVERIFY(!tip().contains(QLatin1String("Silicon Labs")));
}

void TestWindow::FailedFieldHintedAndFocused_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("message");
  QTest::addColumn<bool>("inBox");
  QTest::addColumn<QString>("hintStart");
  QTest::addColumn<QString>("example");
  QTest::addColumn<bool>("aboutShown");  // the panel covers the fields: focus stays
  QTest::newRow("server IP") << "EditIP"
                             << "Error IP!" << false << "Server IP: four numbers from 0 to 255"
                             << "e.g. 192.0.2.10" << false;
  QTest::newRow("server IP under the About panel: hint, focus stays")
      << "EditIP"
      << "Error IP!" << false << "Server IP: "
      << "e.g. 192.0.2.10" << true;
  // Server IP and gateway both fail with "Error IP!", so only failedField tells the window which
  // control to hint.
  QTest::newRow("gateway shares Error IP!") << "EditGate"
                                            << "Error IP!" << false << "Gate IP: "
                                            << "e.g. 192.168.1.1" << false;
  QTest::newRow("domain without a dot shows Error DNS2!") << "EditDOM"
                                                          << "Error DNS2!" << false << "Domain: "
                                                          << "e.g. telemetry.example.com" << false;
  QTest::newRow("GPRS pair too long") << "EditGPRSP"
                                      << "GPRS Log+Passw too long!" << false << "GprsPassw: "
                                      << "at most 25 characters" << false;
  // The MAC failure comes as a message box: the first line stays "Ready..." but still gets the
  // hint as its tooltip.
  QTest::newRow("MAC in a message box")
      << "EditMAC"
      << "Error: bad MAC length!" << true << "MAC: 12 hexadecimal digits without separators"
      << "e.g. 0012AB34CD56" << false;
}

// The status text stays as it is; its tooltip names the field and its form,
// and the field takes the focus (after the box, for the MAC).
void TestWindow::FailedFieldHintedAndFocused() {
  QFETCH(QString, field);
  QFETCH(QString, message);
  QFETCH(bool, inBox);
  QFETCH(QString, hintStart);
  QFETCH(QString, example);
  QFETCH(bool, aboutShown);
  ExchangeOutcome failure;
  (inBox ? failure.messageBox : failure.labelInf) = message.toStdString();
  // failedField names the control by its object name, the key its hint is looked up by.
  failure.failedField = field.toStdString();
  fake->answers = {failure};
  Build();
  form->show();
  if (aboutShown) Child<QPushButton>("ButtonHelp")->click();
  // Kept for the case where the About panel covers the fields and the focus must not move.
  QWidget* before = form->focusWidget();
  Child<QPushButton>("ButtonWrite")->click();

  auto* inf = Child<QLabel>("LabelInf");
  QCOMPARE(inf->text(), inBox ? QStringLiteral("Ready...") : message);
  QCOMPARE(messages, inBox ? QStringList{message} : QStringList{});
  const QString tip = inf->toolTip();
  for (const QString& line : tip.split(QLatin1Char('\n')))
    QVERIFY2(line.size() <= 60, qPrintable(line));
  // Wrapped like the advice; breaks are turned back into spaces before the hint is matched.
  const QString hint = QString(tip).replace(QLatin1Char('\n'), ' ');
  QVERIFY2(hint.startsWith(hintStart), qPrintable(hint));
  QVERIFY2(hint.contains(example), qPrintable(hint));
  QCOMPARE(form->focusWidget(), aboutShown ? before : Child(qPrintable(field)));
}

void TestWindow::UnopenedPasswordGuardsWrite_data() {
  QTest::addColumn<QStringList>("unopened");
  QTest::addColumn<QString>("edited");  // field the user edits first
  QTest::addColumn<QString>("keys");    // typed there; "\b" is Backspace
  QTest::addColumn<bool>("writeMode");
  QTest::addColumn<QString>("refusedFor");  // label named by the box; empty: the click goes on
  const QStringList gprs{"EditGPRSP"};
  QTest::newRow("untouched: Write refused") << gprs << ""
                                            << "" << true << "GprsPassw";
  QTest::newRow("untouched: Read goes on") << gprs << ""
                                           << "" << false << "";
  QTest::newRow("typed again") << gprs << "EditGPRSP"
                               << "n3w" << true << "";
  // Typing and then erasing leaves the field empty but edited, which lets the Write through.
  QTest::newRow("typed and erased: empty on purpose") << gprs << "EditGPRSP"
                                                      << "x\b" << true << "";
  // Backspace in an already empty field changes no text, yet it still counts as an edit.
  QTest::newRow("Backspace in the empty field") << gprs << "EditGPRSP"
                                                << "\b" << true << "";
  QTest::newRow("another field edited") << gprs << "EditLogin"
                                        << "x" << true << "GprsPassw";
  // With both unopened and only the GPRS one retyped, the refusal names "Password", the one still
  // untouched.
  QTest::newRow("both unopened, one retyped")
      << QStringList{"EditPassword", "EditGPRSP"} << "EditGPRSP"
      << "n3w" << true << "Password";
}

// While a password that could not be opened is untouched, a Write is refused
// before the click starts, naming the field; it takes the focus, and once
// edited the Write goes ahead.
void TestWindow::UnopenedPasswordGuardsWrite() {
  QFETCH(QStringList, unopened);
  QFETCH(QString, edited);
  QFETCH(QString, keys);
  QFETCH(bool, writeMode);
  QFETCH(QString, refusedFor);
  // The fake reports these controls as password fields whose stored line did not open.
  for (const QString& name : unopened) fake->unopened.push_back(name.toStdString());
  fake->ports = {Port(1, "ttyS0")};
  Build();
  form->show();
  if (!edited.isEmpty()) {
    auto* edit = Child<QLineEdit>(qPrintable(edited));
    for (const QChar c : keys) {
      // "\b" stands for Backspace; every other character is typed as a key click.
      if (c == QLatin1Char('\b'))
        QTest::keyClick(edit, Qt::Key_Backspace);
      else
        QTest::keyClicks(edit, QString(c));
    }
  }
  auto* button = Child<QPushButton>(writeMode ? "ButtonWrite" : "ButtonTest");
  button->click();
  // An empty refusedFor means the click must go through: exactly one call and no message.
  if (refusedFor.isEmpty()) {
    QCOMPARE(fake->clicks.size(), std::size_t{1});
    QVERIFY(messages.isEmpty());
    return;
  }
  // Refused before the click starts: the backend is never called and the status line keeps
  // "Ready...".
  QCOMPARE(fake->clicks.size(), std::size_t{0});
  QCOMPARE(messages.size(), 1);
  // The message quotes the field's label, e.g. "GprsPassw", and gives both ways out: type it again
  // or clear the field.
  QVERIFY2(messages[0].contains('"' + refusedFor + '"'), qPrintable(messages[0]));
  QVERIFY2(messages[0].contains(QLatin1String("Type the password again")), qPrintable(messages[0]));
  QVERIFY2(messages[0].contains(QLatin1String("clear the field")), qPrintable(messages[0]));
  QCOMPARE(Child<QLabel>("LabelInf")->text(), QStringLiteral("Ready..."));
  // The label is mapped back to its control through the field table, so the focus check follows
  // the table.
  const std::string field = FindFieldByLabel(refusedFor.toStdString());
  auto* edit = Child<QLineEdit>(field.c_str());
  QCOMPARE(form->focusWidget(), edit);

  // Typing the password again lets the next Write through (for the last one
  // left untouched).
  for (const QString& name : unopened) {
    // Types into every unopened field, so none stays untouched for the retried Write.
    QTest::keyClicks(Child<QLineEdit>(qPrintable(name)), QStringLiteral("pw"));
  }
  button->click();
  QCOMPARE(fake->clicks.size(), std::size_t{1});
  // The retyped GPRS password reaches the backend instead of an empty text.
  QCOMPARE(fake->clicks[0].fields.EditGPRSP.empty(), false);
}

void TestWindow::TypedCharacterOutsideCodePageIsRefused_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("kept");
  QTest::newRow("plain ascii") << QStringLiteral("ab1") << QStringLiteral("ab1");
  // The euro sign and é exist in Windows-1252 and are kept; the Cyrillic and CJK characters have
  // no place there and are dropped.
  QTest::newRow("euro and e acute kept") << QStringLiteral("a") + QChar(0x20AC) + QChar(0xE9)
                                         << QStringLiteral("a") + QChar(0x20AC) + QChar(0xE9);
  QTest::newRow("cyrillic dropped")
      << QStringLiteral("a") + QChar(0x0416) + "b" << QStringLiteral("ab");
  QTest::newRow("CJK dropped") << QString(QChar(0x4E2D)) << QString();
}

void TestWindow::TypedCharacterOutsideCodePageIsRefused() {
  QFETCH(QString, typed);
  QFETCH(QString, kept);
  Build();
  form->show();
  // Checked on plain and masked fields alike, so the filter holds for a password field too.
  for (const char* name : {"EditLogin", "EditAPN", "EditGPRSP"}) {
    auto* edit = Child<QLineEdit>(name);
    edit->clear();
    // One key press per character, as a keyboard with that character sends it.
    for (const QChar c : typed) {
      // Key_unknown with the character as the event's text acts as a key that produces that
      // character directly.
      QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    QCOMPARE(edit->text(), kept);
    // A paste goes through the same check as a whole.
    edit->clear();
    edit->insert(typed);
    // A paste is all or nothing: if any character is refused, nothing of it is inserted.
    QCOMPARE(edit->text(), typed == kept ? kept : QString());
  }
}

QTEST_MAIN(TestWindow)
#include "test_window.moc"
