/*
 * Lets the toolkit read and write Analyze 7.5 pairs by file name, through a NIfTI plug-in subclass
 * and a factory that offers it as an image IO. The toolkit asks its plug-ins in factory order and
 * takes the first that accepts a name, so registerAnalyzeImageIO has to run before the first image
 * is opened.
 */
#include "AnalyzeImageIO.h"

#include "itkVersion.h"

#include <string>

namespace groupwise
{

namespace
{

bool endsWith(const std::string & text, const std::string & ending)
{
  // The size test comes first because the unsigned subtraction would wrap for a short text;
  // "a.img" against ".img" compares from position 1.
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

} // namespace

AnalyzeImageIO::AnalyzeImageIO()
{
  this->SetLegacyAnalyze75Mode(itk::NiftiImageIOEnums::Analyze75Flavor::AnalyzeITK4);
}

bool AnalyzeImageIO::CanReadFile(const char * fileName)
{
  return fileName != nullptr && this->DetermineFileType(fileName) == itk::NiftiImageIOEnums::NiftiFileEnum::Analyze75;
}

bool AnalyzeImageIO::CanWriteFile(const char * fileName)
{
  if (fileName == nullptr)
  {
    return false;
  }
  const std::string name(fileName);
  // The match is case-sensitive and needs the plain ending, so "a.IMG" and "a.img.gz" are
  // declined.
  return endsWith(name, ".hdr") || endsWith(name, ".img");
}

AnalyzeImageIOFactory::AnalyzeImageIOFactory()
{
  this->RegisterOverride("itkImageIOBase", "itkAnalyzeImageIO", "Analyze 7.5 Image IO", true,
                         itk::CreateObjectFunction<AnalyzeImageIO>::New());
}

const char * AnalyzeImageIOFactory::GetITKSourceVersion() const
{
  return ITK_SOURCE_VERSION;
}

const char * AnalyzeImageIOFactory::GetDescription() const
{
  return "Analyze 7.5 image IO through the NIfTI plug-in";
}

void registerAnalyzeImageIO()
{
  // The static's initializer runs on the first call only, so repeated calls do not add a second
  // factory.
  static const bool registered = [] {
    itk::ObjectFactoryBase::RegisterFactory(AnalyzeImageIOFactory::New(),
                                            itk::ObjectFactoryBase::InsertionPositionEnum::INSERT_AT_FRONT);
    return true;
  }();
  (void)registered;
}

} // namespace groupwise
