// The About box of the tray menu: the program's icon, title, version, rights notice and
// web address; it closes by itself after 5 s and frees itself when it closes.
//
// Threads: the UI thread only.
#pragma once

#include "fmx/controls.h"
#include "fmx/forms.h"

// The web address the About box links to.
inline constexpr char kAboutLinkUrl[] = "https://lumora.example/";

class TAboutForm : public TForm {
 public:
  explicit TAboutForm(TComponent* AOwner);
  ~TAboutForm() override;

  void FormShow(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action);
  void Timer1Timer(TObject* Sender);
  void Label1Click(TObject* Sender);
  void BkgRectMouseMove(TObject* Sender, TShiftState Shift, float X, float Y);

  TRectangle* BkgRect;
  TImage* MainImage;
  TLabel* TitleLabel;
  TLabel* VerLabel;
  TLabel* Label3;
  TLabel* Label1;
  TLabel* Label4;
  TImage* CloseImage;
  TTimer* Timer1;
};

// The About box while it is shown, else null.
extern TAboutForm* AboutForm;
