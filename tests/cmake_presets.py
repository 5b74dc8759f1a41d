"""What the presets say, as CMake and ctest read them."""
import json
import os

from harness import execute, need


def ctest_json(*args, cwd=None):
    """The cases that ctest ARGS would run, by name. A test preset's filter
    replaces the one it inherits, so only ctest can say what is left."""
    text = execute([need("ctest"), *args, "--show-only=json-v1"], cwd=cwd, text=True).stdout
    return {t["name"]: t for t in json.loads(text)["tests"]}


def test_preset():
    """The test preset that runs this case, or None in a plain ctest."""
    return os.environ.get("PERSON_TEST_PRESET")


def cmake_truth(value):
    return value.upper() in {"1", "ON", "YES", "TRUE", "Y"}


def lineage(presets, name, kind):
    """The preset NAME of KIND, then its parents' lines in the order CMake lets
    them set a field."""
    preset = next(p for p in presets[kind] if p["name"] == name)
    parents = preset.get("inherits", [])
    return [preset, *(line for parent in ([parents] if isinstance(parents, str) else parents)
                      for line in lineage(presets, parent, kind))]


def preset_variables(presets, configure):
    """CONFIGURE's cache variables and its parents' (cmake --preset -N shows
    none from CMake 4)."""
    variables = {}
    for preset in reversed(lineage(presets, configure, "configurePresets")):
        for name, value in preset.get("cacheVariables", {}).items():
            value = value.get("value") if isinstance(value, dict) else value
            if value is None:
                variables.pop(name, None)
            else:
                variables[name] = ("ON" if value else "OFF") if isinstance(value, bool) else value
    return variables


def resolved(presets, name, field, kind="testPresets"):
    """FIELD of preset NAME of KIND, or of its first parent that sets it."""
    return next((p[field] for p in lineage(presets, name, kind) if field in p), None)


def step_configurations(presets, flow, kind):
    """The configuration of each step of FLOW of KIND (build, test); None where
    there is one."""
    return [resolved(presets, step["name"], "configuration", f"{kind}Presets")
            for step in flow["steps"] if step["type"] == kind]
