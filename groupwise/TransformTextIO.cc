/*
 * Recognises text transform files by their first line instead of their name, and writes affine
 * transforms in that format. The factory offers the reader class to ITK under the name of its
 * transform IO base, and registerTransformTextIO has to run before a reader looks for a plug-in.
 */
#include "TransformTextIO.h"

#include "itkVersion.h"

#include <fstream>
#include <iomanip>

namespace groupwise
{

bool TransformTextIO::CanReadFile(const char * fileName)
{
  if (fileName == nullptr)
  {
    return false;
  }
  std::ifstream file(fileName);
  std::string   firstLine;
  // A missing or empty file is answered with false, so ITK can go on to ask other plug-ins.
  if (!file || !std::getline(file, firstLine))
  {
    return false;
  }
  static const std::string tag = "#Insight Transform File";
  // Compares the beginning only, so a version after the tag does not matter; a line shorter than
  // the tag fails.
  return firstLine.compare(0, tag.size(), tag) == 0;
}

TransformTextIOFactory::TransformTextIOFactory()
{
  this->RegisterOverride("itkTransformIOBaseTemplate", "TransformTextIO", "Text transform IO for any file name", true,
                         itk::CreateObjectFunction<TransformTextIO>::New());
}

const char * TransformTextIOFactory::GetITKSourceVersion() const
{
  return ITK_SOURCE_VERSION;
}

const char * TransformTextIOFactory::GetDescription() const
{
  return "Text transform IO for any file name";
}

void registerTransformTextIO()
{
  // A static local is initialised once, even with several threads, so repeated calls add no second
  // factory.
  static const bool registered = [] {
    itk::ObjectFactoryBase::RegisterFactory(TransformTextIOFactory::New(),
                                            itk::ObjectFactoryBase::InsertionPositionEnum::INSERT_AT_FRONT);
    return true;
  }();
  (void)registered;
}

void writeAffineTransformFile(const itk::AffineTransform<double, 3> & transform, const std::string & path)
{
  std::ofstream file(path);
  if (!file)
  {
    throw itk::ExceptionObject(__FILE__, __LINE__, "cannot open the transform file for writing", ITK_LOCATION);
  }
  const auto & parameters = transform.GetParameters();
  const auto & fixed = transform.GetFixedParameters();
  file << std::setprecision(12);
  file << "#Insight Transform File V1.0\n";
  file << "#Transform 0\n";
  // Readers create the transform from this type string, so it must match ITK's spelling exactly.
  file << "Transform: AffineTransform_double_3_3\n";
  file << "Parameters:";
  for (unsigned int k = 0; k < parameters.Size(); ++k)
  {
    file << ' ' << parameters[k];
  }
  file << "\nFixedParameters:";
  for (unsigned int k = 0; k < fixed.Size(); ++k)
  {
    file << ' ' << fixed[k];
  }
  file << '\n';
  // Closing flushes the buffer, so a failure that shows only then, such as a full disk, is caught
  // by the check below.
  file.close();
  if (!file)
  {
    throw itk::ExceptionObject(__FILE__, __LINE__, "the transform file was not written", ITK_LOCATION);
  }
}

} // namespace groupwise
