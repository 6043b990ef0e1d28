/*
 * Fixes the dialog's template, leaving callers to choose just the parent.
 */
#include "launcher/hidden_app_dlg.h"

#include "ui/dialog_templates.h"

CHiddenAppDlg::CHiddenAppDlg(WindowHandle parent) : CDialog(HiddenAppDialogTemplate(), parent) {}
