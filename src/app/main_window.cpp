#include "app/main_window.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <stdexcept>

#include "app/cp1252.h"
#include "app/window_text.h"
#include "types/field_hints.h"
#include "types/field_table.h"

// The icon is compiled into the window's static library; its resources must
// be registered by name.
static void InitWindowResources() { Q_INIT_RESOURCE(resources); }

namespace q7r4 {

class ClickLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void doubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    QLabel::mouseDoubleClickEvent(event);
    emit doubleClicked();
  }
};

namespace {

// The window is laid out for a sans font whose characters are 11 pixels high,
// as narrow as the captions need: "GprsPassw:" must end before its field at
// 56 pixels. DejaVu Sans Condensed fits with one pixel to spare; the narrow
// Nimbus face is the fallback.
QFont WindowFont() {
  QFont font;
  font.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Nimbus Sans Narrow"),
                    QStringLiteral("Liberation Sans Narrow"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

// The port list is 81 pixels wide: the style's padding beside the text is
// narrowed so that "Not selected" and "COM1" entries fit.
class NarrowComboStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget) const override {
    QRect r = QProxyStyle::subControlRect(control, option, sub, widget);
    if (control != CC_ComboBox) return r;
    const QRect box = option->rect;
    const QRect arrow(box.right() - 14, box.top() + 1, 13, box.height() - 2);
    if (sub == SC_ComboBoxArrow) return arrow;
    if (sub == SC_ComboBoxEditField)
      return QRect(QPoint(box.left() + 3, r.top()), QPoint(arrow.left() - 1, r.bottom()));
    return r;
  }
};

// A label that takes the size of its text.
template <typename Label = QLabel>
Label* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
  auto* label = new Label(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setWordWrap(false);
  label->move(left, top);
  label->adjustSize();
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, QLabel* caption, int left, int top,
                    int width) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setGeometry(left, top, width, 21);
  edit->setValidator(new Cp1252Validator(edit));
  if (caption != nullptr) caption->setBuddy(edit);
  return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, int left) {
  auto* button = new QPushButton(QLatin1String(text), parent);
  button->setObjectName(QLatin1String(name));
  button->setGeometry(left, 8, 41, 22);
  button->setAutoDefault(false);
  return button;
}

void SetStatus(QLabel* label, const QString& text) {
  label->setText(text);
  label->adjustSize();  // grows with its text; the window cuts it off at its edge
}

std::string FieldBytes(const QLineEdit* edit) {
  auto bytes = ToCp1252(edit->text());
  if (!bytes) {
    throw std::runtime_error("The field " + edit->objectName().toStdString() +
                             " holds a character that Windows-1252 cannot hold.");
  }
  return std::move(*bytes);
}

// Restores the normal cursor however the exchange ends.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

LocalDateTime Now() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDate d = now.date();
  const QTime t = now.time();
  return LocalDateTime{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()};
}

}  // namespace

TForm1::TForm1(std::unique_ptr<WindowBackend> backend, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      backend_(std::move(backend)) {
  showMessage = [this](const QString& text) { ShowMessageBox(text); };
  BuildControls();
  ApplyFieldTexts(backend_->ReadSettingsFile());
  FillPortList();
  FormCreate();
  WatchEdits();
}

TForm1::~TForm1() = default;

void TForm1::BuildControls() {
  InitWindowResources();
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QLatin1String(kWindowCaption));
  // Rendered sizes of data/q7r4-config.svg, so that neither the icon theme
  // nor the SVG renderer is needed. Set once the event loop runs: decoding
  // images loads Qt's image plugins, which the first paint does not need.
  QTimer::singleShot(0, this, [this] {
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128}) {
      icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    }
    setWindowIcon(icon);
  });
  setFont(WindowFont());
  setFixedSize(289, 366);

  // First row: the port list and the three buttons.
  Label1 = MakeLabel(this, "Label1", QStringLiteral("COMPort:"), 0, 8);
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  ComboBox1->setGeometry(64, 8, 81, 21);
  ComboBox1->setPlaceholderText(QStringLiteral("Not selected"));
  auto* comboStyle = new NarrowComboStyle();
  comboStyle->setParent(ComboBox1);
  ComboBox1->setStyle(comboStyle);
  Label1->setBuddy(ComboBox1);
  ButtonTest = MakeButton(this, "ButtonTest", "Read", 152);
  ButtonWrite = MakeButton(this, "ButtonWrite", "Write", 200);
  ButtonHelp = MakeButton(this, "ButtonHelp", "About", 248);

  // Field rows.
  auto* l2 = MakeLabel(this, "Label2", QStringLiteral("Server IP:"), 8, 40);
  EditIP = MakeEdit(this, "EditIP", l2, 64, 32, 105);
  auto* l3 = MakeLabel(this, "Label3", QStringLiteral("Port:"), 184, 40);
  EditPort = MakeEdit(this, "EditPort", l3, 216, 32, 73);
  auto* l4 = MakeLabel(this, "Label4", QStringLiteral("Login:"), 8, 64);
  EditLogin = MakeEdit(this, "EditLogin", l4, 64, 56, 225);
  auto* l5 = MakeLabel(this, "Label5", QStringLiteral("Password:"), 8, 88);
  EditPassword = MakeEdit(this, "EditPassword", l5, 64, 80, 225);
  EditPassword->setEchoMode(QLineEdit::Password);
  auto* l6 = MakeLabel(this, "Label6", QStringLiteral("Gprs APN:"), 8, 112);
  EditAPN = MakeEdit(this, "EditAPN", l6, 64, 104, 225);
  auto* l26 = MakeLabel(this, "Label26", QStringLiteral("GprsLogin:"), 8, 136);
  EditGPRSL = MakeEdit(this, "EditGPRSL", l26, 64, 128, 225);
  auto* l27 = MakeLabel(this, "Label27", QStringLiteral("GprsPassw:"), 8, 160);
  EditGPRSP = MakeEdit(this, "EditGPRSP", l27, 64, 152, 225);
  EditGPRSP->setEchoMode(QLineEdit::Password);
  auto* l7 = MakeLabel(this, "Label7", QStringLiteral("Serial:"), 8, 184);
  EditSerial = MakeEdit(this, "EditSerial", l7, 64, 176, 225);
  auto* l23 = MakeLabel(this, "Label23", QStringLiteral("Domain:"), 8, 208);
  EditDOM = MakeEdit(this, "EditDOM", l23, 64, 200, 225);
  auto* l24 = MakeLabel(this, "Label24", QStringLiteral("DNS1-2:"), 8, 232);
  EditDNS1 = MakeEdit(this, "EditDNS1", l24, 64, 224, 105);
  auto* l25 = MakeLabel(this, "Label25", QStringLiteral("-"), 174, 226);
  QFont dash = font();
  dash.setBold(true);
  dash.setPixelSize(16);
  l25->setFont(dash);
  l25->adjustSize();
  EditDNS2 = MakeEdit(this, "EditDNS2", nullptr, 184, 224, 105);
  l25->setBuddy(EditDNS2);
  auto* l8 = MakeLabel(this, "Label8", QStringLiteral("Local IP:"), 8, 256);
  EditLocal = MakeEdit(this, "EditLocal", l8, 64, 248, 225);
  auto* l9 = MakeLabel(this, "Label9", QStringLiteral("Gate IP:"), 8, 280);
  EditGate = MakeEdit(this, "EditGate", l9, 64, 272, 225);
  auto* l22 = MakeLabel(this, "Label22", QStringLiteral("MAC:"), 8, 304);
  EditMAC = MakeEdit(this, "EditMAC", l22, 64, 296, 225);
  EditMAC->setText(QStringLiteral("FFFFFFFFFFFF"));

  // Status lines.
  LabelInf = MakeLabel<ClickLabel>(this, "LabelInf", QStringLiteral("Ready..."), 8, 328);
  LabelInf1 = MakeLabel(this, "LabelInf1", QString(), 8, 352);
  connect(LabelInf, &ClickLabel::doubleClicked, this, &TForm1::LabelInfDblClick);

  // The About panel, hidden at start, over every row below the first.
  GroupBox1 = new QGroupBox(QStringLiteral("About:"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setGeometry(0, 32, 289, 337);
  GroupBox1->setAutoFillBackground(true);  // hides the rows beneath it
  Memo1 = new QPlainTextEdit(GroupBox1);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(8, 16, 273, 313);
  QPalette memoPalette = Memo1->palette();
  memoPalette.setColor(QPalette::Base, memoPalette.color(QPalette::Button));
  Memo1->setPalette(memoPalette);
  GroupBox1->raise();
  GroupBox1->hide();

  // Keyboard order.
  const QWidget* order[] = {ComboBox1, EditIP,       EditPort,  ButtonTest, ButtonWrite,
                            EditLogin, EditPassword, EditAPN,   EditSerial, ButtonHelp,
                            Memo1,     EditLocal,    EditGate,  EditMAC,    EditDOM,
                            EditDNS1,  EditDNS2,     EditGPRSL, EditGPRSP};
  for (std::size_t i = 1; i < std::size(order); ++i) {
    setTabOrder(const_cast<QWidget*>(order[i - 1]), const_cast<QWidget*>(order[i]));
  }

  connect(ButtonTest, &QPushButton::clicked, this, &TForm1::ButtonWriteClick);
  connect(ButtonWrite, &QPushButton::clicked, this, &TForm1::ButtonWriteClick);
  connect(ButtonHelp, &QPushButton::clicked, this, &TForm1::ButtonHelpClick);
}

QLineEdit* TForm1::FieldEdit(std::string_view controlName) const {
  return findChild<QLineEdit*>(
      QLatin1String(controlName.data(), static_cast<qsizetype>(controlName.size())),
      Qt::FindDirectChildrenOnly);
}

// Fields with a control show their text; the others (Ident pairs, date) pass
// through as the settings gave them.
void TForm1::ApplyFieldTexts(const FieldTexts& texts) {
  for (const FieldInfo& field : kFieldTable) {
    if (QLineEdit* edit = FieldEdit(field.controlName)) {
      edit->setText(FromCp1252(texts.*field.member));
      edit->setCursorPosition(0);
    }
  }
  passThrough_ = texts;
}

void TForm1::FillPortList() {
  const std::vector<PortEntry> ports = backend_->EnumComPorts();
  ComboBox1->clear();
  QFontMetrics metrics(ComboBox1->font());
  int widest = ComboBox1->width();
  for (const PortEntry& port : ports) {
    const QString text = QString::fromStdString(port.text);
    ComboBox1->addItem(text, QByteArray::fromStdString(port.text));
    QStringList about;
    if (!port.description.empty()) about << QString::fromStdString(port.description);
    if (!port.manufacturer.empty()) about << QString::fromStdString(port.manufacturer);
    if (!port.serialNumber.empty()) {
      about << QStringLiteral("Serial number %1").arg(QString::fromStdString(port.serialNumber));
    }
    if (!port.devicePath.empty()) about << QString::fromStdString(port.devicePath);
    ComboBox1->setItemData(ComboBox1->count() - 1, about.join(QLatin1Char('\n')), Qt::ToolTipRole);
    widest = std::max(widest, metrics.horizontalAdvance(text) + 24);
  }
  ComboBox1->view()->setMinimumWidth(widest);  // the open list shows whole entries

  ComboBox1->setCurrentIndex(backend_->SelectedPortIndex(ComboBox1->count()));
  ShowPortToolTip();
  connect(ComboBox1, &QComboBox::currentIndexChanged, this, &TForm1::ShowPortToolTip);
}

// The closed list shows only the start of an entry ("COM1 (ttyUS"): its
// tooltip gives the whole entry and what the system says of the device.
void TForm1::ShowPortToolTip() {
  const int index = ComboBox1->currentIndex();
  QString tip;
  if (index >= 0) {
    tip = ComboBox1->itemText(index);
    const QString about = ComboBox1->itemData(index, Qt::ToolTipRole).toString();
    if (!about.isEmpty()) tip += QLatin1Char('\n') + about;
  } else if (ComboBox1->count() == 0) {
    tip = QStringLiteral(
        "No serial port was found when the program started. Plug in the device or its "
        "adapter, then start the program again.");
  } else {
    tip = QStringLiteral("Pick the port the device is connected to.");
  }
  ComboBox1->setToolTip(WrapToolTip(tip));
}

// From here on, a change of a field's text is the user's edit. A Backspace
// or Delete in an empty password field counts too: that is how a password
// that could not be opened is cleared on purpose.
void TForm1::WatchEdits() {
  for (const FieldInfo& field : kFieldTable) {
    QLineEdit* edit = FieldEdit(field.controlName);
    if (edit == nullptr) continue;
    const std::string name(field.controlName);
    connect(edit, &QLineEdit::textChanged, this, [this, name] { edited_.insert(name); });
    if (field.secret) edit->installEventFilter(this);
  }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete)
      edited_.insert(watched->objectName().toStdString());
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::FormCreate() {
  // The fields are visible and enabled by design; the handler confirms it.
  for (QLineEdit* edit : findChildren<QLineEdit*>()) edit->setEnabled(true);
}

FieldTexts TForm1::CollectFieldTexts() const {
  FieldTexts f = passThrough_;
  for (const FieldInfo& field : kFieldTable) {
    if (const QLineEdit* edit = FieldEdit(field.controlName)) f.*field.member = FieldBytes(edit);
  }
  f.ComboBox1Index = ComboBox1->currentIndex();
  return f;
}

void TForm1::CenterOnScreen() {
  QScreen* screen = this->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

void TForm1::ButtonWriteClick() {
  const QObject* source = sender();
  RunExchange(source != nullptr && source->objectName() == QLatin1String("ButtonWrite"));
}

// A Write while a password that could not be opened still shows empty and
// untouched would erase the device's password: it is refused before anything
// is written or sent, and the field takes the focus.
bool TForm1::RefuseUnopenedPassword() {
  for (const std::string& name : backend_->UnopenedPasswordFields()) {
    if (edited_.count(name) != 0) continue;
    const FieldInfo* field = FindFieldByControl(name);
    const QString label =
        field != nullptr
            ? QString::fromUtf8(field->label.data(), static_cast<qsizetype>(field->label.size()))
            : QString::fromStdString(name);
    showMessage(
        QStringLiteral("The stored password of the field \"%1\" could not be opened, so the "
                       "field is empty, and a Write would erase the password the device "
                       "has.\n\nType the password again, or, to write an empty password, "
                       "clear the field on purpose (click it and press Backspace); then "
                       "press Write again.")
            .arg(label));
    FocusField(FieldEdit(name));
    return true;
  }
  return false;
}

void TForm1::RunExchange(bool writeMode) {
  if (writeMode && RefuseUnopenedPassword()) return;
  ExchangeOutcome outcome;
  try {
    const FieldTexts fields = CollectFieldTexts();
    const int index = ComboBox1->currentIndex();
    const std::string entry =
        index >= 0 ? ComboBox1->itemData(index).toByteArray().toStdString() : std::string();
    BusyCursor busy;
    outcome = backend_->ButtonWriteClick(fields, entry, writeMode, Now());
  } catch (...) {
    showMessage(CurrentExceptionText());
    return;
  }
  ShowOutcome(outcome);
}

// The status texts stay short; the first line's tooltip says which field
// failed and the form it takes, or why the port failed.
void TForm1::ShowOutcome(const ExchangeOutcome& outcome) {
  if (outcome.labelInf) SetStatus(LabelInf, FromCp1252(*outcome.labelInf));
  if (outcome.labelInf1) SetStatus(LabelInf1, FromCp1252(*outcome.labelInf1));
  QLineEdit* failed = nullptr;
  if (!outcome.failedField.empty()) {
    LabelInf->setToolTip(WrapToolTip(QString::fromStdString(FieldHint(outcome.failedField))));
    failed = FieldEdit(outcome.failedField);
  } else if (outcome.reachedPort) {
    LabelInf->setToolTip(WrapToolTip(QString::fromStdString(outcome.advice)));
  }
  if (outcome.messageBox) showMessage(SystemText(*outcome.messageBox));
  FocusField(failed);
}

// Gives `edit` the keyboard focus, unless the About panel covers it: typing
// must not go into a field nobody can see.
void TForm1::FocusField(QLineEdit* edit) {
  if (edit != nullptr && GroupBox1->isHidden()) edit->setFocus(Qt::OtherFocusReason);
}

void TForm1::ButtonHelpClick() {
  if (GroupBox1->isHidden()) {
    GroupBox1->show();
    ButtonHelp->setText(QStringLiteral("Work"));
  } else {
    GroupBox1->hide();
    ButtonHelp->setText(QStringLiteral("About"));
  }
}

void TForm1::LabelInfDblClick() {
  SetStatus(LabelInf, QStringLiteral("%1").arg(1049344, 6, 16, QLatin1Char('0')).toUpper());
}

void TForm1::ShowMessageBox(const QString& text) {
  QMessageBox::warning(this, windowTitle(), text);
}

}  // namespace q7r4

#include "main_window.moc"
