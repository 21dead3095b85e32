#include "Main.h"
TMainForm *MainForm = nullptr;
TMainForm::TMainForm(QWidget *) : toolkit::TForm(640, 434) {}
