// The configuration dialog "系统配置", shown at start-up when there is no "Sys.bin".
//
// Threads: the UI thread only.
#pragma once

#include "fmx/forms.h"

class TSysConfigForm : public TForm {
 public:
  // Fills the edits from SysConfig when it exists (numbers as unsigned decimals);
  // otherwise the designed defaults stay.
  explicit TSysConfigForm(TComponent* AOwner);

  // Checks that every field is filled ("信息不完整。" otherwise) and that the numbers are
  // numbers (the conversion error is shown otherwise); only then SysConfig is replaced
  // by the entered configuration and the dialog closes with mrOk.
  void OkBtnClick(TObject* Sender);

  TEdit* SchoolIdEdit;
  TEdit* HostEdit;
  TEdit* RoomIdEdit;
  TEdit* RoomIpEdit;
  TEdit* TeamIdEdit;
  TEdit* TeamNumEdit;
  TButton* OkBtn;
  TButton* CancelBtn;

 private:
  TLabel* AddLabel(const char* text, float y);
};
