// Popup menus of forms. UI thread.
#pragma once

#include "fmx/types.h"

#include <string>
#include <vector>

class TMenuItem : public TComponent {
 public:
  explicit TMenuItem(TComponent* AOwner) : TComponent(AOwner) {}
  std::string Text;
  bool Visible = true;
  TNotifyEvent OnClick;
};

class TPopupMenu : public TComponent {
 public:
  explicit TPopupMenu(TComponent* AOwner) : TComponent(AOwner) {}
  void AddItem(TMenuItem* item) { items_.push_back(item); }
  const std::vector<TMenuItem*>& Items() const { return items_; }
  // Opens the menu at a screen point (in the form library's units) and returns at once;
  // the chosen item's OnClick runs when the user picks it.
  void Popup(float x, float y);

 private:
  std::vector<TMenuItem*> items_;
};
