"""The local SparkSession of the Spark examples, quiet from the JVM's start on."""
import os
import pathlib
import sys


def start_spark(app_name):
    # Spark's Python workers run this interpreter with this module path, so they import the
    # same modules (objects reach them by pickle, classes by their dotted path).
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    from pyspark.sql import SparkSession

    # Spark's start-up and progress lines would bury the example's own output: its log4j
    # configuration keeps errors only.
    log4j = pathlib.Path(__file__).resolve().with_name("log4j2.properties").as_uri()
    spark = (SparkSession.builder.master("local[4]").appName(app_name)
             .config("spark.driver.extraJavaOptions", f"-Dlog4j2.configurationFile={log4j}")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", "8").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark
