#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "app/window_backend.h"
#include "types/field_texts.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace q7r4 {

// The caption of the main window.
inline constexpr const char* kWindowCaption = "V Q7R4 (Build 0103)";

// A label that reports double clicks (the first status line).
class ClickLabel;

// The program's single window: the port list, the fields, the Read, Write and
// About buttons and the two status lines. Built in code at 96 dpi positions.
class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // Builds the controls, fills the fields from the settings file and the
  // port list from discovery. Throws what the backend throws.
  explicit TForm1(std::unique_ptr<WindowBackend> backend, QWidget* parent = nullptr);
  ~TForm1() override;

  // Shows a modal message box. Tests replace it to answer the box.
  std::function<void(const QString& text)> showMessage;

  // The field texts and port choice as the exchange receives them.
  FieldTexts CollectFieldTexts() const;

  // Moves the window to the centre of its screen.
  void CenterOnScreen();

 public slots:
  // Read (ButtonTest) and Write (ButtonWrite) clicks; tells them apart by
  // the sender's object name.
  void ButtonWriteClick();
  void ButtonHelpClick();
  void LabelInfDblClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void ApplyFieldTexts(const FieldTexts& texts);
  void FillPortList();
  void ShowPortToolTip();
  void WatchEdits();
  void FormCreate();
  bool RefuseUnopenedPassword();
  void RunExchange(bool writeMode);
  void ShowOutcome(const ExchangeOutcome& outcome);
  QLineEdit* FieldEdit(std::string_view controlName) const;
  void FocusField(QLineEdit* edit);
  void ShowMessageBox(const QString& text);

  std::unique_ptr<WindowBackend> backend_;

  // Controls of the first row.
  QLabel* Label1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QPushButton* ButtonTest = nullptr;
  QPushButton* ButtonWrite = nullptr;
  QPushButton* ButtonHelp = nullptr;
  // Fields.
  QLineEdit* EditIP = nullptr;
  QLineEdit* EditPort = nullptr;
  QLineEdit* EditLogin = nullptr;
  QLineEdit* EditPassword = nullptr;
  QLineEdit* EditAPN = nullptr;
  QLineEdit* EditGPRSL = nullptr;
  QLineEdit* EditGPRSP = nullptr;
  QLineEdit* EditSerial = nullptr;
  QLineEdit* EditDOM = nullptr;
  QLineEdit* EditDNS1 = nullptr;
  QLineEdit* EditDNS2 = nullptr;
  QLineEdit* EditLocal = nullptr;
  QLineEdit* EditGate = nullptr;
  QLineEdit* EditMAC = nullptr;
  // Status lines and the About panel.
  ClickLabel* LabelInf = nullptr;
  QLabel* LabelInf1 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;

  // Texts that only pass through the settings file: the Ident pairs and the
  // date. They have no control of their own.
  FieldTexts passThrough_;
  // Fields the user has edited since start (control names).
  std::set<std::string, std::less<>> edited_;
};

}  // namespace q7r4
