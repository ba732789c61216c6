// For tests only: the writable side of the program's seams (App_Hooks, Layer_Hooks; the Qt
// backend's Qt_Layer_Hooks is declared where it is used), to change through Hooks_Override.
#pragma once

#include "mfc_layer.h"
#include "test_run.h"
#include "testing/hooks_override.h"

App_Hooks& writable_app_hooks();
Layer_Hooks& writable_layer_hooks();

using Corvale::Testing::Hooks_Override;
