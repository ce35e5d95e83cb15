#pragma once

// The whole public interface of the registration engine:
//
//   cloudreg::Model model(modelPoints, cloudreg::GridSettings{});      // grid and kd-tree, built once
//   cloudreg::RegistrationResult result = cloudreg::registerCloud(model, dataPoints);
//   // model ~ result.pose.rotation * data + result.pose.translation
//
// Errors arrive as exceptions derived from cloudreg::Error (cloudreg/Error.h).

#include "cloudreg/Error.h"
#include "cloudreg/Model.h"
#include "cloudreg/Point3.h"
#include "cloudreg/Registration.h"
#include "cloudreg/RigidTransform.h"
#include "cloudreg/Settings.h"
#include "cloudreg/Version.h"
