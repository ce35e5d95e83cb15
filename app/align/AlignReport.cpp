/*
 * Puts the outcome of an alignment into words: the settings and warning lines, the JSON report,
 * the picture's caption and the closing summary line. The functions keep no state of their own and
 * only read the command, the problem and the result, so they can be called in any order once those
 * are filled. stopText, trimChoiceStatement and separationStatement are shared, which makes the
 * JSON report and the summary line use the same wording. Parts that a run may lack, such as the
 * separation or the refinement, are tested before use: the JSON report writes null for them, and
 * the plain lines leave them out.
 */
#include "app/align/AlignReport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "align/GridCacheFolder.h"
#include "app/align/JsonWriter.h"
#include "cloudreg/Version.h"
#include "config/SettingKeys.h"

namespace cloudreg::alignapp {

namespace {

// The pattern must hold exactly one conversion, for a double. The text is cut at 63 characters,
// ample for %g, whose length stays short at any magnitude, while %f grows with the number.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// A single-precision value as the double of its shortest decimal text, so
// that the report says 0.1 where the engine holds 0.100000001490116.
double asWritten(float value) {
    char text[32];
    // Nine significant digits bring back any finite single-precision value, so the loop finds a
    // match by then. For 0.1f the first try, "0.1", already reads back equal; for 0.25f one digit
    // gives "0.2", which does not, and two give "0.25", which does. A NaN equals nothing, runs
    // through all nine tries and stays a NaN.
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        // Read back as a float on purpose: compared as doubles, 0.1 and the stored
        // 0.100000001490116 differ, and the short text would be passed over.
        if (std::strtof(text, nullptr) == value) break;
    }
    return std::strtod(text, nullptr);
}

// A 4 x 4 transform as the reports give it: "transform", four rows of four.
void transformArray(JsonWriter& json, const align::Matrix4& transform) {
    // Elements of an array have no name, hence the nullptr for each row; only the outer array
    // carries one.
    json.beginArray("transform");
    for (const auto& row : transform) {
        json.numbers(nullptr, row.data(), 4);
    }
    json.endArray();
}

// A spent allowance comes first: where timeSpent is set, the engine's own reason for ending is not
// mentioned. The JSON report and the statement both take their wording from here.
std::string endText(const align::AlignResult::Separation& separation) {
    return separation.timeSpent ? "time allowance spent" : align::separationEndText(separation.end);
}

std::string rotationText(const align::AlignProblem& problem) {
    // A limit set in degrees is repeated in degrees; otherwise the text is worked out from the
    // cube the engine searches.
    if (problem.maxAngleDegrees) {
        return "up to " + format("%g", *problem.maxAngleDegrees) + " degrees about each axis";
    }
    const SearchSettings& s = problem.settings.search;
    // A cube from -pi, 2 pi wide, holds the whole ball of angle-axis vectors and so every
    // rotation. The limits 3.1415 and 6.2831 lie slightly inside those values, so that
    // single-precision rounding, or a corner typed as -3.1416 with a width of 6.2832, still reads
    // as "all".
    if (s.rotationWidth >= 6.2831f && s.rotationMin[0] <= -3.1415f && s.rotationMin[1] <= -3.1415f &&
        s.rotationMin[2] <= -3.1415f) {
        return "all";
    }
    return "angle-axis cube from (" + format("%g", s.rotationMin[0]) + ", " + format("%g", s.rotationMin[1]) + ", " +
           format("%g", s.rotationMin[2]) + ") radians, " + format("%g", s.rotationWidth) + " wide";
}

// The grid cache as the settings line names it; the file of "auto" is known
// once the model's sample is hashed, and the report names it.
std::string gridCacheText(const std::string& setting) {
    // A text that is not empty brings its own semicolon, because describeSettings appends it to a
    // finished line; without a cache nothing is added.
    if (setting.empty()) {
        return "";
    }
    if (setting != align::kAutomaticGridCache) {
        return "; grid cache '" + setting + "'";
    }
    const std::string folder = align::gridCacheFolder();
    return folder.empty() ? "; grid cache auto, no folder" : "; grid cache in '" + folder + "'";
}

}  // namespace

// Warnings known once the problem is prepared, the size mismatch first. run prints them ahead of
// the search and jsonReport calls this again for its own list, so the result must depend on
// nothing but the problem.
std::vector<std::string> warningsBefore(const align::AlignProblem& problem) {
    std::vector<std::string> warnings;
    if (problem.sizeMismatch) {
        warnings.push_back(align::sizeWarningText(*problem.sizeMismatch, "--data-scale"));
    }
    warnings.insert(warnings.end(), problem.warnings.begin(), problem.warnings.end());
    return warnings;
}

// Starts from the warnings the alignment itself left in the result and adds those that need the
// finished result to be judged. Call it after the refinement, whose refusal is one of them.
std::vector<std::string> warningsAfter(const align::AlignProblem& problem, const align::AlignResult& result) {
    std::vector<std::string> warnings = result.warnings;
    // An empty refinement means that none was done, which calls for no warning; this is for one
    // that ran and was turned down.
    if (result.refinement && !result.refinement->accepted) {
        warnings.push_back("the refinement was not taken, the proven pose is written: " + result.refinement->refusal);
    }
    // The separation says in its own words whether another pose fits as
    // well; without it, an error within the tolerance of 0 leaves that open.
    // Only a tolerance the program accepts is advised.
    if (result.errorBelowTolerance && !result.separation) {
        std::string text =
            "the error is within the tolerance of 0, so the search had little to rule out: a "
            "different pose with an error that small (a flipped one, on a nearly symmetric shape) "
            "may be better; ";
        // A quarter of the error reached is a tolerance that this error no longer meets, so a new
        // search has more to rule out: an error of 0.0004 leads to the advice 0.0001. Where that
        // is below the smallest tolerance accepted, the text points to the separation, which this
        // run did not have.
        const double advised = result.meanSquaredError / 4.0;
        if (advised >= align::smallestTolerance(problem)) {
            text += "a smaller --tolerance (" + format("%.2g", advised) + " or below) settles it";
        } else {
            text += "the separation (without --no-separation) settles it";
        }
        warnings.push_back(text);
    }
    return warnings;
}

// The caller's reason for an early stop comes first, and the engine's is used only for
// EarlyStop::None. There, a reason other than AllCubesRuledOut reads as "tolerance met", so a
// value added to StopReason would come out under that wording until it gets its own. The switch
// has no default label, which lets a compiler warn about an EarlyStop value without a case.
std::string stopText(const align::AlignResult& result, EarlyStop early) {
    switch (early) {
        case EarlyStop::TimeLimit:
            return "time limit";
        case EarlyStop::Interrupt:
            return "interrupted";
        case EarlyStop::None:
            break;
    }
    return result.engine.stoppedBy == StopReason::AllCubesRuledOut ? "all cubes ruled out" : "tolerance met";
}

// Gives four lines without the program's name, which run puts in front. File names, seed and cache
// come from the command; the other numbers come from the prepared problem, so they are the values
// in force and not merely those typed.
std::vector<std::string> describeSettings(const AlignCommand& command, const align::AlignProblem& problem,
                                          const std::string& modelKind, const std::string& dataKind) {
    const SearchSettings& s = problem.settings.search;
    const GridSettings& g = problem.settings.grid;
    std::vector<std::string> lines;
    lines.push_back("model '" + command.modelFile + "': " + modelKind + "; " + std::to_string(problem.model.size()) +
                    " points used");
    lines.push_back("data '" + command.dataFile + "': " + dataKind + "; " + std::to_string(problem.data.size()) +
                    " points sampled, seed " + std::to_string(command.options.seed));
    // The tolerance is per counted point in file units, unlike the engine's threshold, which is in
    // normalised units. With estimateTrim set, the trim and the count are provisional, hence the
    // added words; the later reports take the count from result.engine.inlierCount.
    lines.push_back(
        "grid " + std::to_string(g.gridSize) + " cells per axis over " + format("%g", g.expandFactor) +
        " times the model's extent; tolerance " + format("%.4g", problem.tolerance) +
        " per counted point (file units squared); trim " + format("%g", s.trimFraction) + " (" +
        std::to_string(problem.inlierCount) + " of " + std::to_string(problem.data.size()) + " points count" +
        (s.estimateTrim ? std::string("; more trimmed if the data overlap the model clearly less") : "") + ")");
    // A thread count of 0 means every processor, so it is spelled out here instead of being
    // printed as a number.
    lines.push_back("rotations " + rotationText(problem) + "; translations up to " +
                    format("%.6g", problem.translationRange) + " file units from the model's centre on each axis; " +
                    (s.threads == 0 ? std::string("every processor") : std::to_string(s.threads) + " threads") +
                    gridCacheText(command.gridCacheFile));
    return lines;
}

// Builds the report as one object. A part the run did not produce is written as null under its
// usual key, so the set of keys at a level does not depend on the run. Each begin call needs its
// end call in the same branch, or what follows lands inside the wrong object. Errors near the top
// are in file units; those under engine and engine_result are normalised.
std::string jsonReport(const AlignCommand& command, const align::AlignProblem& problem,
                       const align::AlignResult& result, EarlyStop early, const ReportTimes& times,
                       const std::string& modelKind, const std::string& dataKind) {
    const SearchSettings& s = problem.settings.search;
    const GridSettings& g = problem.settings.grid;
    const align::Normalisation& n = problem.normalisation;
    JsonWriter json;
    json.beginObject();
    json.text("program", std::string("cloudreg-align ") + CLOUDREG_VERSION);
    // This is result.transform and not result.answer(): a refined pose is listed with its own
    // transform under "refinement".
    transformArray(json, result.transform);
    json.beginArray("rotation");
    for (int r = 0; r < 3; ++r) {
        // Three of the row's four numbers; the fourth belongs to the translation.
        json.numbers(nullptr, result.transform[r].data(), 3);
    }
    json.endArray();
    // The translation is the fourth column, spread over three rows, so it is gathered into an
    // array first; a rotation row can be passed where it lies.
    const double translation[3] = {result.transform[0][3], result.transform[1][3], result.transform[2][3]};
    json.numbers("translation", translation, 3);
    json.number("rms_error", result.rmsError);
    json.number("mean_squared_error", result.meanSquaredError);
    json.number("lower_bound", result.lowerBound);
    json.number("gap", result.gap);
    json.number("tolerance", result.tolerance);
    // The trim as given, else as the engine held it (from the overlap, or chosen).
    const double trim = command.options.trim ? *command.options.trim
                                             : asWritten(static_cast<float>(result.trimFraction));
    // Written again under "settings" from the same variable, so the two cannot differ.
    json.number("trim", trim);
    if (result.trimChoice) {
        const align::AlignResult::TrimChoice& choice = *result.trimChoice;
        json.beginObject("trim_estimate");
        json.number("overlap", choice.overlap);
        json.number("within", choice.overlapDistance);
        json.number("first_guess", choice.firstGuess);
        json.boolean("changed", choice.changed);
        json.text("statement", trimChoiceStatement(result));
        json.endObject();
    } else {
        json.null("trim_estimate");
    }
    json.text("errors_unit", "per counted point, file units squared (rms_error: file units)");
    json.text("stopped_by", stopText(result, early));
    json.boolean("stopped_early", early != EarlyStop::None);
    json.boolean("error_below_tolerance", result.errorBelowTolerance);
    json.beginArray("warnings");
    // Calls the functions that run prints from, in the same order, so the report repeats the
    // warnings shown on standard error.
    for (const std::vector<std::string>& said : {warningsBefore(problem), warningsAfter(problem, result)}) {
        for (const std::string& warning : said) json.text(nullptr, warning);
    }
    json.endArray();
    if (result.exact) {
        const align::AlignResult::Exact& exact = *result.exact;
        json.beginObject("exact");
        json.number("rms_error", exact.rmsError);
        json.number("mean_squared_error", exact.meanSquaredError);
        json.number("lower_bound", exact.lowerBound);
        json.number("gap", exact.gap);
        json.number("margin", exact.margin);
        json.endObject();
    } else {
        json.null("exact");
    }
    if (result.separation) {
        const align::AlignResult::Separation& sep = *result.separation;
        json.beginObject("separation");
        json.number("angle_deg", sep.angleDegrees);
        json.number("lower_bound", sep.lowerBound);
        json.number("rms_lower_bound", sep.rmsLowerBound);
        json.optionalNumber("ratio", sep.ratio);
        json.boolean("proven", sep.proven);
        json.boolean("ambiguous", sep.ambiguous);
        if (sep.runnerUp) {
            const align::AlignResult::RunnerUp& up = *sep.runnerUp;
            json.beginObject("runner_up");
            json.number("rotation_angle_deg", up.rotationAngleDegrees);
            json.number("translation_distance", up.translationDistance);
            json.number("mean_squared_error", up.meanSquaredError);
            json.number("rms_error", up.rmsError);
            transformArray(json, up.transform);
            json.endObject();
        } else {
            json.null("runner_up");
        }
        json.number("goal", sep.goal);
        // Uses endText and not the engine's reason alone, so that a spent time allowance reads the
        // same here as in the statement below.
        json.text("end", endText(sep));
        json.integer("answers_replaced", sep.answersReplaced);
        json.optionalNumber("exact_lower_bound", sep.exactLowerBound);
        // The work counters are kept in the engine's own separation record; the figures above come
        // from result.separation.
        const SeparationResult& engine = result.engine.separation;
        json.integer("rotation_cubes_processed", engine.rotationCubesProcessed);
        json.integer("translation_searches", engine.translationSearches);
        json.text("statement", separationStatement(result));
        json.endObject();
    } else {
        json.null("separation");
    }
    if (result.refinement) {
        const align::RefinementResult& refined = *result.refinement;
        json.beginObject("refinement");
        json.boolean("accepted", refined.accepted);
        // An accepted refinement has null here and not an empty text, so a reader can test the key
        // alone.
        if (refined.accepted) {
            json.null("refusal");
        } else {
            json.text("refusal", refined.refusal);
        }
        transformArray(json, refined.transform);
        json.number("rms_error", refined.rmsError);
        json.number("fitness", refined.fitness);
        json.number("fitness_distance", refined.fitnessDistance);
        json.number("inlier_rms_error", refined.inlierRms);
        json.integer("points", static_cast<long long>(refined.points));
        json.integer("iterations", refined.iterations);
        json.boolean("converged", refined.converged);
        json.number("moved_deg", refined.movedDegrees);
        json.number("moved_distance", refined.movedDistance);
        json.endObject();
    } else {
        json.null("refinement");
    }
    if (problem.sizeMismatch) {
        const align::SizeMismatch& size = *problem.sizeMismatch;
        json.beginObject("size_check");
        json.number("ratio", size.ratio);
        json.optionalNumber("suggested_data_scale", size.suggestedScale);
        // The unit names explain the suggested scale, so they are written only together with it.
        if (size.suggestedScale) {
            json.text("data_units", size.dataUnits).text("model_units", size.modelUnits);
        } else {
            json.null("data_units").null("model_units");
        }
        json.text("warning", align::sizeWarningText(size, "--data-scale"));
        json.endObject();
    } else {
        json.null("size_check");
    }
    // "data_points" occurs twice with different meanings: here it is the number the engine worked
    // with, while under "files" it is the number of points in the data file. The sample size is
    // also given as "points" under "settings".
    json.integer("inlier_count", result.engine.inlierCount);
    json.integer("data_points", result.engine.dataCount);
    json.beginObject("files");
    json.text("model", command.modelFile).text("model_kind", modelKind);
    json.integer("model_points", static_cast<long long>(problem.modelFilePoints));
    json.text("data", command.dataFile).text("data_kind", dataKind);
    json.integer("data_points", static_cast<long long>(problem.dataFilePoints));
    json.endObject();
    json.boolean("grid_loaded", result.gridLoaded);
    json.beginObject("seconds");
    json.number("read", times.read).number("model", times.model).number("search", times.search);
    json.number("refine", times.refine);
    json.number("total", times.total);
    // The engine's own figure, kept apart from the times the caller passed in; it need not agree
    // with "search".
    json.number("search_processor", result.engine.seconds);
    json.endObject();
    json.beginObject("settings");
    json.integer("points", static_cast<long long>(problem.data.size()));
    json.integer("model_points", static_cast<long long>(problem.model.size()));
    json.integer("mesh_points", static_cast<long long>(command.meshPoints));
    json.integer("seed", static_cast<long long>(command.options.seed));
    json.number("data_scale", problem.dataScale);
    json.boolean("refine", problem.refine);
    json.integer("refine_points", static_cast<long long>(problem.refinePoints));
    json.integer("grid_size", g.gridSize);
    json.number("expand_factor", g.expandFactor);
    json.number("tolerance", problem.tolerance);
    json.number("trim", trim);
    json.optionalNumber("max_angle_degrees", problem.maxAngleDegrees);
    json.number("translation_range", problem.translationRange);
    json.integer("threads", s.threads);
    // The number 0 could be taken for no threads at all, so its meaning is written beside it.
    json.text("threads_meaning",
              s.threads == 0 ? "every processor the process may run on (0)" : std::to_string(s.threads) + " threads");
    json.optionalNumber("time_limit", command.timeLimit);
    json.optionalNumber("search_time_limit", command.searchTimeLimit);
    json.beginObject("search");
    json.boolean("honest_bounds", s.honestBounds);
    json.boolean("parent_bound", s.parentBound);
    json.boolean("lower_bound_first", s.lowerBoundFirst);
    json.boolean("multi_start", s.multiStartIcp);
    json.boolean("rounds", s.batchedRotationSearch);
    json.boolean("strict", s.strict);
    json.text("proof_covers", align::proofCovers(s));
    json.endObject();
    // The setting decides, not the result. If the separation was asked for but then dropped after
    // a stopped search, "separation" above is null while its angle, time and cubes still appear
    // here.
    if (s.separation) {
        json.number("separation_angle", command.options.separationAngleDegrees);
        json.number("separation_time", command.separationSeconds);
        json.integer("separation_cubes", s.separationCubeBudget);
    } else {
        json.null("separation_angle");
        json.null("separation_time");
        json.null("separation_cubes");
    }
    json.text("grid_cache", result.gridCacheFile);
    json.text("config", command.configFile);
    json.beginObject("engine");
    json.text("units", "normalised (see normalisation), single precision");
    // The engine holds these as floats. asWritten picks the shortest decimal that reads back to
    // the same float, so the short form loses nothing.
    json.number(keys::kMseThreshold, asWritten(s.mseThreshold));
    const double rotationMin[3] = {asWritten(s.rotationMin[0]), asWritten(s.rotationMin[1]),
                                   asWritten(s.rotationMin[2])};
    const double translationMin[3] = {asWritten(s.translationMin[0]), asWritten(s.translationMin[1]),
                                      asWritten(s.translationMin[2])};
    json.numbers(keys::kRotationMin, rotationMin, 3).number(keys::kRotationWidth, asWritten(s.rotationWidth));
    json.numbers(keys::kTranslationMin, translationMin, 3)
        .number(keys::kTranslationWidth, asWritten(s.translationWidth));
    json.number(keys::kTrimFraction, asWritten(s.trimFraction));
    json.endObject();
    json.endObject();
    // Gives what is needed to go from file units to the engine's and back. With a centre of (10,
    // 0, 0) and a scale of 0.5, the file point (12, 0, 0) becomes the engine point (1, 0, 0).
    json.beginObject("normalisation");
    json.text("rule", "engine point = scale * (file point - centre), one scale for both clouds");
    json.numbers("model_centre", n.model.centre.data(), 3);
    json.numbers("data_centre", n.data.centre.data(), 3);
    // One scale serves both clouds, so the model's stands for both.
    json.number("scale", n.model.scale);
    json.number("model_radius", n.modelRadius);
    json.endObject();
    json.beginObject("engine_result");
    // Sums, not means: to get a per-point error in file units squared, divide by the inlier count
    // and by the scale squared. An error of 0.2 over 400 points at a scale of 0.01 gives 0.2 /
    // (400 * 0.0001) = 5.
    json.text("units",
              "normalised: trimmed sums over the counted points of squared grid distances, "
              "in normalisation.scale units per file unit");
    json.number("error", asWritten(result.engine.error));
    json.number("lower_bound", asWritten(result.engine.provenLowerBound));
    json.number("epsilon", asWritten(result.engine.epsilon));
    const SearchStatistics& st = result.engine.statistics;
    json.integer("rotation_cubes_processed", st.rotationCubesProcessed);
    json.integer("rotation_cubes_evaluated", st.rotationCubesEvaluated);
    json.integer("translation_searches", st.translationSearches);
    json.integer("translation_cubes_evaluated", st.translationCubesEvaluated);
    json.integer("grid_lookups", st.gridLookups);
    json.endObject();
    json.endObject();
    return json.str();
}

// Says in one clause why the trim is what it is. The text is empty when no estimate was made, and
// a caller that adds punctuation around it has to test for that first, as summaryLine does.
std::string trimChoiceStatement(const align::AlignResult& result) {
    if (!result.trimChoice) {
        return "";
    }
    const align::AlignResult::TrimChoice& choice = *result.trimChoice;
    // overlap is a fraction and is shown as a whole percentage: 0.634 reads "63%".
    const std::string share = format("%.0f%%", 100.0 * choice.overlap) + " of the data lie within " +
                              format("%.4g", choice.overlapDistance) + " of the model at the best start";
    // A changed trim is asked about first, so overlapTooSmall only explains why a trim was kept.
    // The last return is for one kept without that doubt.
    if (choice.changed) {
        return "trim " + format("%.3g", result.trimFraction) + " chosen from the data: " + share +
               ", so only the points within that overlap count (--trim or --overlap sets it)";
    }
    if (choice.overlapTooSmall) {
        return "trim " + format("%g", result.trimFraction) + " kept: " + share +
               ", too few to tell a partial overlap from a wrong start";
    }
    return "trim " + format("%g", result.trimFraction) + " kept: " + share;
}

// Picks one sentence, in this order: ambiguous with a runner-up to show, proven, not proven. An
// ambiguous separation without a runner-up goes on to the last two, so callers that must tell of
// it test sep.ambiguous themselves, as summaryLine and pictureCaption do.
std::string separationStatement(const align::AlignResult& result) {
    if (!result.separation) {
        return "";
    }
    const align::AlignResult::Separation& sep = *result.separation;
    // The two bytes are the degree sign in UTF-8, so this text is not plain ASCII; the picture's
    // caption writes DEG instead.
    const std::string angle = format("%g", sep.angleDegrees) + "\xc2\xb0";
    // Null when there is no runner-up. away is then empty too, and the branches that use it test
    // the pointer first.
    const align::AlignResult::RunnerUp* up = sep.runnerUp ? &*sep.runnerUp : nullptr;
    const std::string away = up != nullptr ? format("%.1f", up->rotationAngleDegrees) + "\xc2\xb0" : "";
    if (sep.ambiguous && up != nullptr) {
        // Both tests guard the percentage: an error of 0 would be divided by, and a runner-up that
        // is no worse would give 0 or a negative number. Such cases get the sentence without a
        // figure.
        if (result.meanSquaredError > 0.0 && up->meanSquaredError > result.meanSquaredError) {
            // Rounded up so that "within" stays true: errors of 0.0200 and 0.0205 differ by 2.5%,
            // which is told as "within 3%".
            const double percent = 100.0 * (up->meanSquaredError / result.meanSquaredError - 1.0);
            return "another pose " + away + " away fits within " + format("%.0f", std::ceil(percent)) +
                   "%: the shape may be symmetric, or the scans overlap too little to tell";
        }
        return "another pose " + away +
               " away fits as well, within what the grid resolves: the shape may be "
               "symmetric, or the scans overlap too little to tell";
    }
    std::string text;
    if (sep.proven) {
        text = "every pose more than " + angle + " away has an RMS error of at least " +
               format("%.4g", sep.rmsLowerBound) + ", proven";
        // The ratio is optional, so the proof is stated without it when there is none.
        if (sep.ratio) {
            text += " (" + format("%.3g", *sep.ratio) + " times this one's mean square)";
        }
        return text;
    }
    text = "no other pose found that fits nearly as well";
    // Compares mean squares, not RMS errors: 0.06 against 0.02 reads as 3 times. With an error of
    // 0 there is no ratio to give, and the clause is left out.
    if (up != nullptr && result.meanSquaredError > 0.0) {
        text += " (the best, " + away + " away, has " + format("%.3g", up->meanSquaredError / result.meanSquaredError) +
                " times this one's mean square)";
    }
    // goal is a mean square while the bound beside it is an RMS error, hence the square root: a
    // goal of 0.0009 is shown as 0.03.
    text += "; not proven for every pose more than " + angle + " away: the bound reached an RMS error of " +
            format("%.4g", sep.rmsLowerBound) + " of the " + format("%.4g", std::sqrt(sep.goal)) + " needed (" +
            endText(sep) + "; more --separation-time and --separation-cubes prove more)";
    return text;
}

std::vector<std::string> pictureCaption(const align::AlignProblem& /*problem*/, const align::AlignResult& result,
                                        EarlyStop early) {
    // One entry for each line of the caption. The search's error comes first even when a
    // refinement was accepted, and the refined error follows under its own label.
    std::vector<std::string> lines;
    lines.push_back("RMS ERROR " + format("%.4g", result.rmsError));
    if (result.refinement && result.refinement->accepted) {
        lines.push_back("REFINED: RMS ERROR " + format("%.4g", result.refinement->rmsError) + ", FITNESS " +
                        format("%.3f", result.refinement->fitness));
    }
    lines.push_back("PROVEN GAP " + format("%.3g", result.gap) + " (TOLERANCE " + format("%.3g", result.tolerance) +
                    ")");
    lines.push_back(std::to_string(result.engine.inlierCount) + " OF " + std::to_string(result.engine.dataCount) +
                    " POINTS COUNTED");
    // Adds at most one line on the separation. Ambiguity is asked before proof, and here it has a
    // line of its own even without a runner-up. An unproven separation adds nothing if no other
    // pose was found, or if the error is 0 and a ratio cannot be formed.
    if (result.separation) {
        const align::AlignResult::Separation& sep = *result.separation;
        if (sep.ambiguous && sep.runnerUp) {
            lines.push_back("AMBIGUOUS: A POSE " + format("%.1f", sep.runnerUp->rotationAngleDegrees) +
                            " DEG AWAY FITS NEARLY AS WELL");
        } else if (sep.ambiguous) {
            lines.push_back("AMBIGUOUS: NO OTHER POSE SHOWN TO FIT WORSE");
        } else if (sep.proven) {
            lines.push_back("POSES OVER " + format("%g", sep.angleDegrees) + " DEG AWAY: RMS ERROR AT LEAST " +
                            format("%.3g", sep.rmsLowerBound));
        } else if (sep.runnerUp && result.meanSquaredError > 0.0) {
            lines.push_back(
                "BEST OTHER POSE FOUND: " + format("%.3g", sep.runnerUp->meanSquaredError / result.meanSquaredError) +
                " TIMES THE MEAN SQUARE");
        }
    }
    if (early != EarlyStop::None) {
        lines.push_back("STOPPED EARLY: " + stopText(result, early));
    }
    return lines;
}

// Joins clauses with semicolons into a single line, without the program's name or a newline, both
// of which run adds. Error, gap and reason for stopping are there for every run; the clauses after
// them depend on what the result holds and keep a fixed order.
std::string summaryLine(const align::AlignProblem& /*problem*/, const align::AlignResult& result, EarlyStop early,
                        double seconds) {
    std::string line = "RMS error " + format("%.6g", result.rmsError) + " (file units) over " +
                       std::to_string(result.engine.inlierCount) + " counted points; proven gap " +
                       format("%.4g", result.gap) + " per point (tolerance " + format("%.4g", result.tolerance) +
                       "); " + stopText(result, early) + " after " + format("%.2f", seconds) + " s";
    // Mentioned only if the estimate changed the trim; the JSON report has the statement for a
    // kept trim as well.
    if (result.trimChoice && result.trimChoice->changed) {
        line += "; " + trimChoiceStatement(result);
    }
    if (result.refinement) {
        const align::RefinementResult& refined = *result.refinement;
        // The figures are given for a refused refinement too, so the reader can see what was
        // turned down; the opening words tell the two apart.
        line += std::string(refined.accepted ? "; refined on " : "; refinement not taken, on ") +
                std::to_string(refined.points) + " points: RMS error " + format("%.6g", refined.rmsError) +
                ", fitness " + format("%.3f", refined.fitness) + " (within " + format("%.4g", refined.fitnessDistance) +
                ")";
    }
    if (result.exact) {
        line += "; exact distances: RMS error " + format("%.6g", result.exact->rmsError) + ", proven gap " +
                format("%.4g", result.exact->gap) + " per point (margin " + format("%.4g", result.exact->margin) + ")";
    }
    if (result.separation) {
        const align::AlignResult::Separation& sep = *result.separation;
        // Ambiguity is tested first, so it gives the label even where the separation is also
        // marked proven.
        line += std::string(sep.ambiguous ? "; AMBIGUOUS: "
                            : sep.proven  ? "; separated: "
                                          : "; separation: ") +
                separationStatement(result);
    }
    if (early != EarlyStop::None) {
        // The proven gap earlier in the line still holds after an early stop, so this clause
        // refers back to it instead of calling the pose simply unproven.
        line += "; STOPPED EARLY: the pose is the best found, not proven optimal beyond that gap";
    }
    return line;
}

}  // namespace cloudreg::alignapp
