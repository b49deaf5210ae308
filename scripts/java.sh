# Sourced by scripts/test.sh: PySpark (the Spark tests) needs a Java runtime of version 17 or
# newer. Where `java -version` is missing or older, Debian's openjdk-17-jre-headless is
# installed and JAVA_HOME points at it; where there is no apt-get, the Spark tests fail
# with a message that names this script.
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
java_major() {
  # The major version of the java on PATH (or of $1), 0 when there is none.
  local java="${1:-java}" line v
  command -v "$java" >/dev/null 2>&1 || { echo 0; return; }
  line=$("$java" -version 2>&1 | head -n 1)
  v=$(printf '%s\n' "$line" | sed -n 's/.*version "\([0-9][0-9.]*\).*/\1/p')
  v=${v#1.}  # "1.8.0" is Java 8
  echo "${v%%.*}" | grep -E '^[0-9]+$' || echo 0
}

if [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/java" ] && [ "$(java_major "$JAVA_HOME/bin/java")" -ge 17 ]; then
  :
elif [ "$(java_major)" -ge 17 ]; then
  unset JAVA_HOME  # a stale one would win over the java on PATH
else
  if command -v apt-get >/dev/null 2>&1; then
    echo "=== installing Java 17 for the Spark tests (Debian's openjdk-17-jre-headless)"
    apt_install openjdk-17-jre-headless
    for home in /usr/lib/jvm/java-17-openjdk-*; do
      if [ -x "$home/bin/java" ]; then export JAVA_HOME="$home"; break; fi
    done
  else
    echo "apt-get not found and no Java 17: the Spark tests will fail (install a Java 17 runtime)" >&2
  fi
fi
