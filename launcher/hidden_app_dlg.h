// The application's main window while start-up runs: created once from template 138 and never
// shown. It exists only to own the dialogs and message boxes, which are made without a parent.
#pragma once

#include "ui/dialog.h"

class CHiddenAppDlg : public CDialog {
 public:
  explicit CHiddenAppDlg(WindowHandle parent = WindowHandle::None);
};
