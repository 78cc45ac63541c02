#!/usr/bin/env python3
"""Builds and runs the code blocks of a Markdown document that are marked to run.

A fenced block whose info string is "c run", "cpp run" or "python run" is a whole program:
C and C++ are compiled strictly against the library of the build and run, Python is run
with the package of the source tree and checked with mypy --strict. Each runs in its own
copy of the example configuration directory, which the literal path /etc/myapp/settings in
the block stands for. When the next fenced block is an "output" block, the program must print
exactly that; an "output" block after anything else is a fault of the document.

A "console run" block is part of a shell session: each line "$ COMMAND" runs in one bash, in
order, and the lines up to the next command are what it prints, on either stream. The
sessions of one document continue one another, as a reader follows them in one terminal.
They run in a scratch folder that holds the examples/ folder of the source tree and stands
for /tmp (a path /tmp or /tmp/... in a command lies in the scratch folder, and the scratch
folder is written /tmp in what a command prints); scripts/run stands for the tool of the
build.

    documentation_examples.py --library LIB --tool TOOL --include DIR --python-package DIR
        --examples DIR --cc CC --cxx CXX --python PYTHON --mypy-cache DIR DOCUMENT.md
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import List, Optional, Tuple

STANDS_FOR_EXAMPLES = "/etc/myapp/settings"
LANGUAGES = ("c", "cpp", "python", "console")
FENCE = re.compile(r"^(```+)\s*(\S*)\s*(.*)$")


@dataclass
class Block:
    line: int  # of the opening fence, counting from 1
    language: str
    words: List[str]
    text: str


@dataclass
class Program:
    block: Block
    expected: Optional[str]

    @property
    def name(self) -> str:
        return f"line {self.block.line} ({self.block.language})"


def fenced_blocks(document: str) -> List[Block]:
    blocks: List[Block] = []
    lines = document.split("\n")
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        fence = opening.group(1)
        start = index + 1
        body: List[str] = []
        index += 1
        while index < len(lines) and not lines[index].startswith(fence):
            body.append(lines[index])
            index += 1
        if index == len(lines):
            raise SystemExit(f"line {start}: a code block that is never closed")
        blocks.append(Block(start, opening.group(2), opening.group(3).split(),
                            "\n".join(body) + "\n"))
        index += 1
    return blocks


def programs_of(blocks: List[Block]) -> List[Program]:
    programs: List[Program] = []
    for position, block in enumerate(blocks):
        if block.language == "output":
            before = blocks[position - 1] if position > 0 else None
            if before is None or "run" not in before.words:
                raise SystemExit(f"line {block.line}: an output block that follows no program")
            continue
        if "run" not in block.words:
            continue
        if block.language not in LANGUAGES:
            raise SystemExit(f"line {block.line}: cannot run a block of {block.language!r}")
        following = blocks[position + 1] if position + 1 < len(blocks) else None
        expected = following.text if following and following.language == "output" else None
        programs.append(Program(block, expected))
    return programs


class Runner:
    def __init__(self, options: argparse.Namespace, work: str) -> None:
        self.options = options
        self.work = work
        self.library_directory = os.path.dirname(os.path.abspath(options.library))
        self.environment = dict(os.environ)
        self.environment.update(
            LD_LIBRARY_PATH=self.library_directory,
            VEMRA_CONFIG_LIBRARY=os.path.abspath(options.library),
            PYTHONPATH=os.path.abspath(options.python_package),
            PYTHONDONTWRITEBYTECODE="1",
        )

    def source(self, program: Program, directory: str) -> str:
        return program.block.text.replace(STANDS_FOR_EXAMPLES, directory)

    def fresh_configuration(self, number: int) -> str:
        directory = os.path.join(self.work, f"settings-{number}")
        shutil.copytree(self.options.examples, directory)
        return directory

    def build(self, program: Program, number: int, directory: str) -> List[str]:
        language = program.block.language
        if language == "python":
            path = os.path.join(self.work, f"example_{number}.py")
            with open(path, "w", encoding="utf-8") as file:
                file.write(self.source(program, directory))
            return [self.options.python, path]
        suffix, compiler, standard = {
            "c": (".c", self.options.cc, ["-std=c11", "-pedantic"]),
            "cpp": (".cpp", self.options.cxx, ["-std=c++17", "-Wpedantic"]),
        }[language]
        path = os.path.join(self.work, f"example_{number}{suffix}")
        with open(path, "w", encoding="utf-8") as file:
            file.write(self.source(program, directory))
        executable = os.path.join(self.work, f"example_{number}")
        command = [compiler, *standard, "-Wall", "-Wextra", "-Werror",
                   "-I", self.options.include, path, "-o", executable,
                   "-L", self.library_directory, "-lvemra_config",
                   "-Wl,-rpath," + self.library_directory, "-ldl"]
        compiled = subprocess.run(command, capture_output=True, text=True)
        if compiled.returncode != 0:
            raise Failure(f"does not compile:\n{compiled.stderr}")
        return [executable]

    def run(self, program: Program, number: int) -> None:
        directory = self.fresh_configuration(number)
        command = self.build(program, number, directory)
        finished = subprocess.run(command, cwd=directory, env=self.environment,
                                  capture_output=True, text=True)
        if finished.returncode != 0:
            raise Failure(f"exits with status {finished.returncode}:\n"
                          f"{finished.stdout}{finished.stderr}")
        if program.expected is not None and finished.stdout != program.expected:
            raise Failure(f"prints\n{finished.stdout}instead of\n{program.expected}")

    def run_sessions(self, programs: List[Program]) -> List[Tuple[Program, str]]:
        """Runs the console blocks one after the other in one bash; gives each block that
        printed otherwise than written, with what it printed."""
        scratch = os.path.join(self.work, "tmp")
        outputs = os.path.join(self.work, "session-outputs")
        os.makedirs(scratch)
        os.makedirs(outputs)
        os.symlink(os.path.abspath(os.path.join(self.options.examples, "..")),
                   os.path.join(scratch, "examples"))
        script = [f"cd {shlex.quote(scratch)}"]
        sessions: List[Tuple[Program, List[Tuple[str, str, str]]]] = []
        for program in programs:
            commands: List[Tuple[str, str, str]] = []  # as written, its output file, expected
            expected: List[str] = []
            for line in program.block.text.rstrip("\n").split("\n"):
                if line.startswith("$ "):
                    if commands:
                        commands[-1] = commands[-1][:2] + ("".join(expected),)
                    expected = []
                    output = os.path.join(outputs, str(len(script)))
                    # The tool goes in after /tmp is rewritten: a build tree below /tmp stays
                    # where it is.
                    command = re.sub(r"(?<![\w.])/tmp(?=/|\s|$)", scratch, line[2:])
                    command = command.replace("scripts/run", shlex.quote(self.options.tool))
                    script.append(f"{{\n{command}\n}} >{shlex.quote(output)} 2>&1")
                    commands.append((line[2:], output, ""))
                elif not commands:
                    raise Failure(f"line {program.block.line}: prints before its first command")
                else:
                    expected.append(line + "\n")
            if commands:
                commands[-1] = commands[-1][:2] + ("".join(expected),)
            sessions.append((program, commands))
        finished = subprocess.run(["bash", "-c", "\n".join(script)], env=self.environment,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if finished.stdout or finished.stderr:
            raise Failure(f"the session itself failed:\n{finished.stdout}{finished.stderr}")
        failures: List[Tuple[Program, str]] = []
        for program, commands in sessions:
            for written, output, wanted in commands:
                with open(output, encoding="utf-8", errors="replace") as file:
                    printed = file.read().replace(scratch, "/tmp")
                if printed != wanted:
                    failures.append((program, f"$ {written}\nprints\n{printed}instead of\n{wanted}"))
                    break
        return failures

    def type_check(self, programs: List[Program]) -> None:
        """mypy --strict over every Python program of the document at once."""
        paths = []
        for program in programs:
            if program.block.language != "python":
                continue
            path = os.path.join(self.work, f"typed_{program.block.line}.py")
            with open(path, "w", encoding="utf-8") as file:
                file.write(program.block.text)
            paths.append(path)
        if not paths:
            return
        environment = dict(self.environment, MYPYPATH=os.path.abspath(self.options.python_package))
        checked = subprocess.run(
            [self.options.python, "-m", "mypy", "--strict", "--no-error-summary",
             "--cache-dir", self.options.mypy_cache, *paths],
            env=environment, capture_output=True, text=True)
        if checked.returncode != 0:
            raise Failure("mypy --strict (typed_LINE.py is the block at LINE):\n"
                          + checked.stdout + checked.stderr)


class Failure(Exception):
    pass


def main() -> int:
    parser = argparse.ArgumentParser()
    for option in ("--library", "--tool", "--include", "--python-package", "--examples", "--cc", "--cxx",
                   "--python", "--mypy-cache"):
        parser.add_argument(option, required=True)
    parser.add_argument("document")
    options = parser.parse_args()
    with open(options.document, encoding="utf-8") as file:
        programs = programs_of(fenced_blocks(file.read()))
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        runner = Runner(options, work)
        for number, program in enumerate(programs):
            if program.block.language == "console":
                continue
            try:
                runner.run(program, number)
                print(f"{options.document}, {program.name}: fine")
            except Failure as failure:
                failures += 1
                print(f"{options.document}, {program.name}: {failure}", file=sys.stderr)
        sessions = [program for program in programs if program.block.language == "console"]
        try:
            failed = runner.run_sessions(sessions)
            for program, message in failed:
                failures += 1
                print(f"{options.document}, {program.name}: {message}", file=sys.stderr)
            for program in sessions:
                if all(program is not failed_program for failed_program, _ in failed):
                    print(f"{options.document}, {program.name}: fine")
        except Failure as failure:
            failures += 1
            print(f"{options.document}: {failure}", file=sys.stderr)
        try:
            runner.type_check(programs)
        except Failure as failure:
            failures += 1
            print(f"{options.document}: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
