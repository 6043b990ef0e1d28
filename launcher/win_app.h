// The part of the window framework's application object that this program uses: one object per
// process, whose start-up routine the program's main routine calls once.
#pragma once

class CWinApp {
 public:
  CWinApp() = default;
  virtual ~CWinApp() = default;
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // The framework's own start-up: the window layer chooses its backend here, before any window
  // exists. Answers 1.
  virtual int InitInstance();
};
