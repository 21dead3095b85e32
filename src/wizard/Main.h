#pragma once
#include "Toolkit.h"
class TMainForm : public toolkit::TForm {
public:
    explicit TMainForm(QWidget *owner);
    void FormDestroy() {}
};
extern TMainForm *MainForm;
